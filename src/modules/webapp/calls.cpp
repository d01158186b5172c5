/**
 * @file calls.cpp  What the page knows about calls: the entries of the
 * calls object, the STATS notice with its timer, and the CLOSED notice of
 * a failed dial attempt.
 *
 * [engine-thread] all of it. The calls object is also changed by a
 * hang-up made on the host's main thread inside the engine lock, which
 * keeps the engine thread out meanwhile.
 */
#include "modules/effect/effect.h"
#include "core/base/mem_ref.h"
#include "modules/webapp/webapp_calls.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_tracks.h"
#include "modules/webapp/webapp_ws.h"

namespace {

// Bucket counts for odict_alloc, one per kind of dictionary built here: an entry of the calls
// object, the STATS notice, its "tracks" array, one element of that array, and the element's
// "jbuf" object.
constexpr uint32_t kEntryHashSize = 8;
constexpr uint32_t kStatsHashSize = 4;
constexpr uint32_t kTracksHashSize = 16;
constexpr uint32_t kElementHashSize = 32;
constexpr uint32_t kJbufHashSize = 16;
constexpr size_t kNoticeSize = 256;

// Armed first by webapp_sessions_init, re-armed by every run of webapp_sessions_stats_handler, and
// stopped only by webapp_sessions_close.
struct tmr stats_tmr;

int add_int(struct odict *od, const char *key, int64_t v) noexcept
{
	return odict_entry_add(od, key, ODICT_INT, v);
}

int add_bool(struct odict *od, const char *key, bool v) noexcept
{
	return odict_entry_add(od, key, ODICT_BOOL, v);
}

// The jitter-buffer statistics, twelve members in the notice's order
int add_jbuf(struct odict *el, const struct stream *strm) noexcept
{
	struct jbuf_stat st = {};

	// A stream whose jitter-buffer statistics cannot be read gets no "jbuf" member, and this still
	// returns 0, so its element is sent without it.
	if (stream_jbuf_stats(strm, &st))
		return 0;

	Ref<struct odict> jb;
	if (odict_alloc(jb.out(), kJbufHashSize))
		return ENOMEM;

	// OR-ing keeps err nonzero if any add failed, so the value tells the caller only that
	// something failed, not which error it was.
	int err = 0;
	err |= add_int(jb.get(), "delay", st.c_delay);
	err |= add_int(jb.get(), "jitter", st.c_jitter);
	err |= add_int(jb.get(), "skew", st.c_skew);
	err |= add_int(jb.get(), "packets", st.c_packets);
	err |= add_int(jb.get(), "put", st.n_put);
	err |= add_int(jb.get(), "lost", st.n_lost);
	err |= add_int(jb.get(), "late", st.n_late);
	err |= add_int(jb.get(), "late_lost", st.n_late_lost);
	err |= add_int(jb.get(), "oos", st.n_oos);
	err |= add_int(jb.get(), "dups", st.n_dups);
	err |= add_int(jb.get(), "overflow", st.n_overflow);
	err |= add_int(jb.get(), "flush", st.n_flush);
	if (err)
		return err;

	return odict_entry_add(el, "jbuf", ODICT_OBJECT, jb.get());
}

// Each add's result is dropped: a member that cannot be added is left out, and the element is
// still sent with the rest.
void add_stream(struct odict *el, const struct audio *au,
		const struct stream *strm) noexcept
{
	(void)add_int(el, "buffer",
		      static_cast<int64_t>(audio_jb_current_value(au)));
	(void)add_int(el, "rx_bitrate", stream_metric_get_rx_bitrate(strm));
	(void)add_int(el, "tx_bitrate", stream_metric_get_tx_bitrate(strm));
	(void)add_int(el, "rx_packets", stream_metric_get_rx_n_packets(strm));
	(void)add_int(el, "tx_packets", stream_metric_get_tx_n_packets(strm));

	// The loss, jitter and round-trip members appear only when the stream has RTCP statistics.
	const struct rtcp_stats *rs = stream_rtcp_stats(strm);
	if (rs) {
		(void)add_int(el, "rx_lost", rs->rx.lost);
		(void)add_int(el, "rx_jitter", rs->rx.jit);
		(void)add_int(el, "tx_lost", rs->tx.lost);
		(void)add_int(el, "tx_jitter", rs->tx.jit);
		(void)add_int(el, "rtt", rs->rtt);
	}

	(void)add_jbuf(el, strm);
}

// One element of the "tracks" array
int track_element(struct odict **elp,
		  const struct effect_session *sess) noexcept
{
	Ref<struct odict> el;
	if (odict_alloc(el.out(), kElementHashSize))
		return ENOMEM;

	// The notice shows the channel counted from one; for example, a stored -1 gives "instance":
	// false and "ch": 0, and a stored 0 gives "instance": true and "ch": 1.
	const int8_t ch = effect_ch_load(sess);
	// A session without a call has no audio and no stream, so it is reported with "active" false
	// and no stream members.
	struct audio *au = sess->call ? call_audio(sess->call) : nullptr;
	const struct stream *strm = au ? audio_strm(au) : nullptr;

	int err = 0;
	err |= add_int(el.get(), "track", sess->track);
	err |= add_bool(el.get(), "active", strm != nullptr);
	err |= add_bool(el.get(), "call", sess->call != nullptr);
	err |= add_bool(el.get(), "instance", ch >= 0);
	err |= add_int(el.get(), "ch", ch + 1);
	if (err)
		return err;

	// Track 0 and numbers above corvena::kTracks get no stream members, even when their stream is
	// active.
	if (strm && sess->track >= 1 && sess->track <= corvena::kTracks)
		add_stream(el.get(), au, strm);

	*elp = el.release();
	return 0;
}

}  // namespace

void webapp_session_publish(struct effect_session *sess) noexcept
{
	// Does nothing until the calls object exists.
	if (!sess || !webapp_calls)
		return;

	Ref<struct odict> entry;
	if (odict_alloc(entry.out(), kEntryHashSize))
		return;

	const TrackText key(sess->track);
	// A track whose number gives no key text gets no entry.
	if (!key.text[0])
		return;

	// the dictionary keeps every entry added, also under a key it has
	(void)odict_entry_del(webapp_calls, key.text);

	const char *peer = sess->call ? call_peeruri(sess->call) : nullptr;
	const char *chmix = effect_chmix_text(effect_chmix_load(sess));

	if (peer) {
		Ref<char> text;
		// If the peer's address cannot be copied by webapp_utf8_dup, the entry simply has no
		// "peer".
		if (0 == webapp_utf8_dup(text.out(), peer))
			(void)odict_entry_add(entry.get(), "peer", ODICT_STRING,
					      text.get());
	}
	if (sess->state)
		(void)odict_entry_add(entry.get(), "state", ODICT_STRING,
				      sess->state);
	(void)add_int(entry.get(), "ch", effect_ch_load(sess) + 1);
	if (chmix)
		(void)odict_entry_add(entry.get(), "chmix", ODICT_STRING,
				      chmix);
	(void)odict_entry_add(entry.get(), "volume", ODICT_DOUBLE,
			      effect_volume_load(sess));
	(void)add_int(entry.get(), "track", sess->track);

	(void)odict_entry_add(webapp_calls, key.text, ODICT_OBJECT,
			      entry.get());
}

int webapp_sessions_stats(struct odict **odp) noexcept
{
	char index[16];

	if (!odp)
		return EINVAL;

	Ref<struct odict> notice;
	Ref<struct odict> tracks;
	if (odict_alloc(notice.out(), kStatsHashSize) ||
	    odict_alloc(tracks.out(), kTracksHashSize))
		return ENOMEM;

	// The elements follow the order of the effect session list.
	for (struct le *le = list_head(effect_session_list()); le;
	     le = le->next) {
		const auto *sess =
			static_cast<const struct effect_session *>(le->data);
		struct odict *el = nullptr;

		// a track without an element leaves no gap: the next one
		// takes the next index
		if (track_element(&el, sess))
			continue;

		Ref<struct odict> held(el);
		// Each index is the number of elements already added, so the keys run "0", "1", "2" and so
		// on, as an array needs. held drops this function's reference to el on every path out of
		// the loop body.
		if (re_snprintf(index, sizeof(index), "%zu",
				odict_count(tracks.get(), false)) < 0)
			continue;

		(void)odict_entry_add(tracks.get(), index, ODICT_OBJECT, el);
	}

	int err = odict_entry_add(notice.get(), "callback", ODICT_STRING,
				  "STATS");
	err |= odict_entry_add(notice.get(), "tracks", ODICT_ARRAY,
			       tracks.get());
	if (err)
		return err;

	*odp = notice.release();
	return 0;
}

void webapp_sessions_stats_handler(void *arg) noexcept
{
	Ref<struct odict> notice;
	(void)arg;

	// a call the engine ended some way that raised no event is never
	// read here
	(void)webapp_sessions_prune();

	// A notice that cannot be built is skipped for this round only.
	if (0 == webapp_sessions_stats(notice.out()))
		webapp_ws_send_json(WebappWs::kCalls, notice.get());

	// The timer is re-armed after each run, even a failed one, so the interval is counted from the
	// end of the previous run.
	tmr_start(&stats_tmr, kStatsIntervalMs, webapp_sessions_stats_handler,
		  nullptr);
}

int webapp_session_error_notice(struct odict **odp, const char *target,
				int err) noexcept
{
	Ref<char> full;
	Ref<char> message;

	if (!odp)
		return EINVAL;

	Ref<struct odict> notice;
	int e = odict_alloc(notice.out(), 4);
	if (e)
		return e;

	// "%m" writes err as its error text; a null target gives a message that begins with ": ".
	e = re_sdprintf(full.out(), "%s: %m", target ? target : "", err);
	if (e)
		return e;

	// at most kNoticeSize - 1 bytes, cut between two characters
	e = webapp_utf8_dup(message.out(), full.get());
	if (e)
		return e;
	webapp_utf8_cut(message.get(), kNoticeSize - 1);

	e = odict_entry_add(notice.get(), "callback", ODICT_STRING, "CLOSED");
	if (!e)
		e = odict_entry_add(notice.get(), "message", ODICT_STRING,
				    message.get());
	// On any failure nothing is handed out, and the Ref members free what was built.
	if (e)
		return e;

	*odp = notice.release();
	return 0;
}

void webapp_session_error_notify(const char *target, int err) noexcept
{
	Ref<struct odict> notice;

	if (webapp_session_error_notice(notice.out(), target, err))
		return;

	webapp_ws_send_json(WebappWs::kCalls, notice.get());
}

int webapp_sessions_init() noexcept
{
	tmr_init(&stats_tmr);
	// The first STATS notice comes after kStatsFirstMs; after that, the handler re-arms itself
	// every kStatsIntervalMs.
	tmr_start(&stats_tmr, kStatsFirstMs, webapp_sessions_stats_handler,
		  nullptr);

	return 0;
}

void webapp_sessions_close() noexcept
{
	// Cancelling here stops any further STATS runs from reading the sessions.
	tmr_cancel(&stats_tmr);
	webapp_events_close();
}
