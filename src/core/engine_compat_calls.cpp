/**
 * @file engine_compat_calls.cpp  Fills of the adaptation layer for calls,
 * accounts and engine events (see engine_compat_calls.h).
 */
#include <cerrno>
#include <cstring>

#include "engine_compat_calls.h"
#include "mem_ref.h"

void compat_bevent_dispatch(bevent_h *h, struct ua *ua, enum ua_event ev,
			    struct call *call, const char *prm,
			    void *arg) noexcept
{
	struct bevent event = {ua, call, prm};

	if (h)
		h(ev, &event, arg);
}

int account_uri_complete_strdup(const struct account *acc, char **uri,
				const struct pl *text) noexcept
{
	char *dial = nullptr;

	if (!acc || !uri || !text)
		return EINVAL;

	Ref<struct mbuf> mb(mbuf_alloc(64));
	if (!mb)
		return ENOMEM;

	// this engine's completion reads a zero-terminated text
	int err = pl_strdup(&dial, text);
	if (err)
		return err;

	err = account_uri_complete(acc, mb.get(), dial);
	mem_deref(dial);
	if (err)
		return err;

	mb->pos = 0;
	return mbuf_strdup(mb.get(), uri, mb->end);
}

void compat_dial_uri(const struct account *acc, char *uri) noexcept
{
	struct pl text, dial, own;
	const struct uri *luri = account_luri(acc);

	if (!luri || !uri)
		return;

	pl_set_str(&text, uri);
	if (msg_param_decode(&text, "transport", &dial) ||
	    msg_param_decode(&luri->params, "transport", &own) ||
	    pl_casecmp(&dial, &own))
		return;

	// from the ";" that starts the parameter to the end of its value
	char *start = const_cast<char *>(dial.p);
	while (start > uri && *start != ';')
		--start;
	if (*start != ';')
		return;

	const char *end = dial.p + dial.l;
	memmove(start, end, strlen(end) + 1);
}

const char *compat_errtext(int err, char *buf, size_t size) noexcept
{
	char msg[80];

	if (!buf || !size)
		return buf;

	const char *m = str_error(err, msg, sizeof(msg));
	if (re_snprintf(buf, size, "%s [%d]", m ? m : "", err) < 0)
		buf[0] = '\0';

	return buf;
}

uint32_t compat_bitrate_update(CompatBitrate *br, const void *strm,
			       uint32_t bytes, uint64_t now_ms) noexcept
{
	constexpr unsigned n = CompatBitrate::kSamples;

	if (!br)
		return 0;

	// another stream, a count that went back, or a clock that did
	if (br->strm != strm || (br->count && (bytes < br->bytes[br->head] ||
					       now_ms < br->ms[br->head]))) {
		*br = CompatBitrate{};
		br->strm = strm;
	}

	br->head = br->count ? (br->head + 1) % n : 0;
	br->ms[br->head] = now_ms;
	br->bytes[br->head] = bytes;
	if (br->count < n)
		++br->count;

	// the oldest sample inside the window, or the one just before the
	// newest when every other one is older than that
	unsigned base = n;
	for (unsigned k = br->count - 1; k >= 1; --k) {
		const unsigned i = (br->head + n - k) % n;
		if (now_ms - br->ms[i] <= kCompatBitrateWindowMs) {
			base = i;
			break;
		}
	}
	if (base == n && br->count >= 2)
		base = (br->head + n - 1) % n;
	if (base == n || br->ms[base] >= now_ms)
		return 0;

	const uint64_t bits = 8ull * (bytes - br->bytes[base]);
	const uint64_t rate = bits * 1000 / (now_ms - br->ms[base]);

	return rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
}

uint32_t stream_metric_get_rx_bitrate(const struct stream *strm,
				      CompatBitrate *br) noexcept
{
	return strm ? compat_bitrate_update(br, strm,
					    stream_metric_get_rx_n_bytes(strm),
					    tmr_jiffies()) :
		      0;
}

uint32_t stream_metric_get_tx_bitrate(const struct stream *strm,
				      CompatBitrate *br) noexcept
{
	return strm ? compat_bitrate_update(br, strm,
					    stream_metric_get_tx_n_bytes(strm),
					    tmr_jiffies()) :
		      0;
}
