// The Debian baresip peer fixture on its own: direct calls with each
// codec (each side hears the other's tone in its recording), DTMF digits
// as the receiving peer reports them, manual answering, refusal, and the
// reasons CALL_CLOSED carries.
#include <gtest/gtest.h>

#include "peer_audio.h"
#include "peer_baresip.h"

namespace {

using namespace peers;

// Offers one codec only, so the call has to use it; tone_hz is what this peer sends, and that lets
// each side's recording be checked for the other's tone.
PeerOptions direct(const std::string &user, double tone, Codec codec,
		   AnswerMode answer = AnswerMode::kAuto)
{
	PeerOptions o;
	o.user = user;
	o.tone_hz = tone;
	o.codecs = {codec};
	o.answer = answer;
	return o;
}

struct CodecCase {
	const char *name;
	Codec codec;
	// Expected sample rate of the received recording: 48000 for Opus, 16000 for G722, 8000 for
	// PCMU and PCMA.
	unsigned rate;  // of the recordings
};

// names the case in test output
void PrintTo(const CodecCase &c, std::ostream *os)
{
	*os << c.name;
}

// Parameterized by CodecCase, so each codec runs the same call test.
class BaresipCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(BaresipCodec, DirectCallCarriesEachTone)
{
	BaresipPeer alice(direct("alice", 440, GetParam().codec));
	BaresipPeer bob(direct("bob", 1000, GetParam().codec));
	ASSERT_TRUE(alice.start()) << alice.log();
	ASSERT_TRUE(bob.start()) << bob.log();

	ASSERT_TRUE(alice.dial(bob.uri()));
	const auto out = alice.wait_event("CALL_ESTABLISHED");
	ASSERT_TRUE(out) << alice.log();
	EXPECT_EQ("outgoing", out->direction);
	EXPECT_EQ(bob.uri(), out->peer_uri);
	ASSERT_TRUE(bob.wait_event("CALL_ESTABLISHED")) << bob.log();
	// Audio must be flowing both ways before hanging up, so each recording holds enough tone to
	// analyse.
	ASSERT_TRUE(alice.wait_received_audio(2.0));
	ASSERT_TRUE(bob.wait_received_audio(2.0));

	ASSERT_TRUE(bob.hangup());
	const auto by_us = bob.wait_event("CALL_CLOSED");
	const auto by_peer = alice.wait_event("CALL_CLOSED");
	ASSERT_TRUE(by_us && by_peer);
	// The side that hangs up reports the reset as its own user's; the other side reports it as the
	// peer's.
	EXPECT_EQ("Connection reset by user", by_us->param);
	EXPECT_EQ("Connection reset by peer", by_peer->param);

	// Each peer must hear the other's tone in at least four quarter-second spans, and its own tone
	// stays under a 5% share in every span.
	for (const auto *p : {&alice, &bob}) {
		const double own = p->options().tone_hz,
			     theirs = p == &alice ? 1000 : 440;
		const auto heard = read_wav(p->received_path());
		ASSERT_TRUE(heard) << p->log();
		EXPECT_EQ(GetParam().rate, heard->rate);
		EXPECT_GE(spans_with_tone(*heard, theirs), 4u)
			<< p->options().user;
		EXPECT_LT(max_share(*heard, own), 0.05) << p->options().user;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Codecs, BaresipCodec,
	::testing::Values(CodecCase{"Opus", Codec::kOpus, 48000},
			  CodecCase{"G722", Codec::kG722, 16000},
			  CodecCase{"PCMU", Codec::kPcmu, 8000},
			  CodecCase{"PCMA", Codec::kPcma, 8000}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(BaresipPeer, DtmfDigitsArriveAsDtmfStartEvents)
{
	BaresipPeer alice(direct("alice", 440, Codec::kOpus));
	BaresipPeer bob(direct("bob", 1000, Codec::kOpus));
	ASSERT_TRUE(alice.start());
	ASSERT_TRUE(bob.start());
	ASSERT_TRUE(alice.dial(bob.uri()));
	ASSERT_TRUE(alice.wait_event("CALL_ESTABLISHED")) << alice.log();
	ASSERT_TRUE(bob.wait_event("CALL_ESTABLISHED")) << bob.log();

	const std::string digits = "5#*0";
	// Waits for both the start and the end of each digit before sending the next, so events from
	// different digits cannot be mixed up; '#' and '*' cover the non-numeric keys.
	for (const char d : digits) {
		ASSERT_TRUE(alice.send_dtmf(d)) << alice.log();
		const auto start = bob.wait_event("CALL_DTMF_START");
		ASSERT_TRUE(start) << bob.log();
		EXPECT_EQ(std::string(1, d), start->param);
		EXPECT_EQ(alice.uri(), start->peer_uri);
		ASSERT_TRUE(bob.wait_event("CALL_DTMF_END"));
	}
	// The reverse direction, so both ends are checked for sending and receiving.
	ASSERT_TRUE(bob.send_dtmf('9'));
	const auto back = alice.wait_event("CALL_DTMF_START");
	ASSERT_TRUE(back);
	EXPECT_EQ("9", back->param);
	ASSERT_TRUE(alice.hangup());
	ASSERT_TRUE(bob.wait_event("CALL_CLOSED"));
}

TEST(BaresipPeer, ManualAnswerWaitsForAccept)
{
	// With manual answering bob stops at CALL_INCOMING while alice only sees ringing, until
	// accept().
	PeerOptions o = direct("bob", 1000, Codec::kPcmu, AnswerMode::kManual);
	o.display_name = "Bob Peer";
	BaresipPeer bob(o);
	PeerOptions a = direct("alice", 440, Codec::kPcmu);
	a.display_name = "Alice Peer";
	BaresipPeer alice(a);
	ASSERT_TRUE(alice.start());
	ASSERT_TRUE(bob.start());

	ASSERT_TRUE(alice.dial(bob.uri()));
	const auto in = bob.wait_event("CALL_INCOMING");
	ASSERT_TRUE(in) << bob.log();
	EXPECT_EQ(alice.uri(), in->peer_uri);
	// The caller's display name reaches the callee with the incoming call.
	EXPECT_EQ("Alice Peer", in->peer_display_name);
	ASSERT_TRUE(alice.wait_event("CALL_RINGING"));
	ASSERT_TRUE(bob.accept());
	ASSERT_TRUE(bob.wait_event("CALL_ESTABLISHED"));
	ASSERT_TRUE(alice.wait_event("CALL_ESTABLISHED"));
	ASSERT_TRUE(alice.hangup());
	ASSERT_TRUE(bob.wait_event("CALL_CLOSED"));
}

TEST(BaresipPeer, CallRefusedByItsUserClosesWith486Rejected)
{
	BaresipPeer alice(direct("alice", 440, Codec::kPcmu));
	BaresipPeer bob(direct("bob", 1000, Codec::kPcmu, AnswerMode::kManual));
	ASSERT_TRUE(alice.start());
	ASSERT_TRUE(bob.start());
	ASSERT_TRUE(alice.dial(bob.uri()));
	ASSERT_TRUE(bob.wait_event("CALL_INCOMING")) << bob.log();
	// Hanging up before accepting refuses the call, and the caller's close carries 486 Rejected.
	ASSERT_TRUE(bob.hangup());
	const auto closed = alice.wait_event("CALL_CLOSED");
	ASSERT_TRUE(closed) << alice.log();
	EXPECT_EQ("486 Rejected", closed->param);
}

TEST(BaresipPeer, CallToAnUnknownUserIsNotFound)
{
	BaresipPeer alice(direct("alice", 440, Codec::kPcmu));
	BaresipPeer bob(direct("bob", 1000, Codec::kPcmu));
	ASSERT_TRUE(alice.start());
	ASSERT_TRUE(bob.start());
	// Bob's real port but a user he does not serve, so the call ends in 404.
	ASSERT_TRUE(alice.dial("sip:nobody@127.0.0.1:" +
			       std::to_string(bob.sip_port())));
	const auto closed = alice.wait_event("CALL_CLOSED");
	ASSERT_TRUE(closed) << alice.log();
	EXPECT_EQ("404 Not Found", closed->param);
}

}  // namespace
