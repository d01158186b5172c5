// RTP timestamps as a caller chooses them: a bounded loop of packets with
// random and edge-case timestamps (fixed seed, so a run can be repeated)
//   - sent over 127.0.0.1 from one RTP socket of the engine's real-time
//     library to another with RTCP on, whose receive side works out the
//     interarrival jitter of each packet (RFC 3550 A.8) on the engine's
//     own clock, and whose statistics are then read;
//   - given, as pairs of a packet's and its predecessor's, to the
//     engine's check of a timestamp wrap-around, which must tell a wrap
//     forward from one backward by the pair's distance modulo 2^32.
// Timestamps half the range apart made both compute signed differences
// beyond what an int holds. Built and run under AddressSanitizer and
// UndefinedBehaviorSanitizer by scripts/test, which stops at the first
// report. Usage: rtp_timestamps_fuzz [INPUTS [SEED]]
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "fuzz_args.h"
#include "core/base/engine_compat.h"

// the engine's wrap check (baresip's core, not in its public header)
extern "C" int timestamp_wrap(uint32_t ts_new, uint32_t ts_old);

namespace {

constexpr uint32_t kRate = 8000;
constexpr size_t kBatch = 50;
constexpr uint32_t kWaitMs = 5000;

int g_failures = 0;

void check(bool ok, const char *what, uint32_t a, uint32_t b)
{
	if (ok)
		return;
	++g_failures;
	if (g_failures <= 10)
		std::fprintf(stderr, "FAIL: %s (%08x, %08x)\n", what, a, b);
}

struct Receiver {
	size_t received = 0;
	size_t want = 0;
	struct tmr timeout {};
};

void on_rtp(const struct sa *src, const struct rtp_header *hdr, struct mbuf *mb,
	    void *arg)
{
	(void)src;
	(void)hdr;
	(void)mb;
	auto *r = static_cast<Receiver *>(arg);
	if (++r->received >= r->want)
		re_cancel();
}

void on_rtcp(const struct sa *src, struct rtcp_msg *msg, void *arg)
{
	(void)src;
	(void)msg;
	(void)arg;
}

void on_timeout(void *arg)
{
	(void)arg;
	re_cancel();
}

// A timestamp as a sender may choose it, given the one before
uint32_t next_ts(std::mt19937 &rng, uint32_t prev)
{
	static const uint32_t edges[] = {0u,          1u,          0x7fffffffu,
					 0x80000000u, 0x80000001u, 0xffffffffu};
	switch (rng() % 6) {
	case 0:
		return edges[rng() % 6];
	case 1:
		return prev + 160;  // a packet later, as a sender goes on
	case 2:
		return prev + 0x80000000u + (rng() % 321) - 160;  // half away
	case 3:
		return prev - (rng() % 1000);  // a little back
	default:
		return uint32_t(rng());
	}
}

// The wrap check against the pair's distance modulo 2^32: a wrap forward
// when the new one is numerically smaller but less than half the range
// ahead, backward when numerically larger but less than half behind
void check_wrap(uint32_t ts_new, uint32_t ts_old)
{
	const uint32_t ahead = ts_new - ts_old;
	int want = 0;
	if (ts_new < ts_old && ahead != 0 && ahead < 0x80000000u)
		want = 1;
	else if (ts_new > ts_old && ahead > 0x80000000u)
		want = -1;
	check(timestamp_wrap(ts_new, ts_old) == want, "timestamp_wrap", ts_new,
	      ts_old);
}

}  // namespace

int main(int argc, char **argv)
{
	const auto [inputs, seed] = fuzz::args(argc, argv, 20000, 20261218u);
	std::mt19937 rng(seed);

	if (libre_init())
		return 2;

	struct sa ip;
	sa_set_str(&ip, "127.0.0.1", 0);
	Receiver recv;
	struct rtp_sock *rx = nullptr, *tx = nullptr;
	if (rtp_listen(&rx, IPPROTO_UDP, &ip, 20000, 60000, true, on_rtp,
		       on_rtcp, &recv) ||
	    rtp_listen(&tx, IPPROTO_UDP, &ip, 20000, 60000, true, on_rtp,
		       on_rtcp, nullptr)) {
		std::fprintf(stderr, "no RTP sockets on 127.0.0.1\n");
		return 2;
	}
	rtcp_set_srate(rx, kRate, kRate);
	rtcp_set_srate(tx, kRate, kRate);
	tmr_init(&recv.timeout);

	struct mbuf *mb = mbuf_alloc(RTP_HEADER_SIZE + 160);
	uint32_t ts = 0;
	size_t sent = 0;
	while (sent < inputs) {
		recv.want = recv.received;
		for (size_t i = 0; i < kBatch && sent < inputs; ++i, ++sent) {
			const uint32_t prev = ts;
			ts = next_ts(rng, prev);
			check_wrap(ts, prev);
			check_wrap(prev, ts);

			mbuf_rewind(mb);
			mbuf_fill(mb, 0xff, RTP_HEADER_SIZE + 160);
			mb->pos = RTP_HEADER_SIZE;
			if (rtp_send(tx, rtp_local(rx), false, false, 0, ts,
				     tmr_jiffies_rt_usec(), mb) == 0)
				++recv.want;
		}
		// every packet of the batch through the receive side (a lost
		// one on loopback ends the wait at the time limit)
		if (recv.received < recv.want) {
			tmr_start(&recv.timeout, kWaitMs, on_timeout, nullptr);
			(void)re_main(nullptr);
			tmr_cancel(&recv.timeout);
		}
	}

	struct rtcp_stats stats;
	check(rtcp_stats(rx, rtp_sess_ssrc(tx), &stats) == 0,
	      "the receiver knows the sender", 0, 0);
	check(recv.received > inputs / 2, "packets came through",
	      uint32_t(recv.received), uint32_t(inputs));

	mem_deref(mb);
	mem_deref(tx);
	mem_deref(rx);
	libre_close();

	std::printf("rtp_timestamps_fuzz: %zu packets sent, %zu received, "
		    "%d failures\n",
		    sent, recv.received, g_failures);
	return g_failures ? 1 : 0;
}
