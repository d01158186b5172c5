// Media of a call is taken only from the peer's media address: during a
// call of the real Corvena.clap in the project's host with a Debian
// baresip peer (PCMU, a 440 Hz tone), a 1 kHz PCMU stream and RTCP
// reports sent to the plug-in's media ports (found from the peer's view
// of the call) from another port on 127.0.0.1 and from 127.0.0.2 never
// reach the track's output, while the peer's own tone still does; the
// engine names each such source once in the log and counts every packet
// it dropped, also those that came before a called peer's answer named
// its address. A caller (SIPp) whose re-INVITE moves its media is heard
// from its new address and no longer from the old one; plain and
// DTLS-SRTP calls carry their audio both ways with nothing dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "calls_rig.h"
#include "peer_audio.h"
#include "peer_baresip.h"
#include "peer_registrar.h"
#include "peer_sipp.h"
#include "tone.h"

namespace {

using callstest::addsip;
using callstest::CallsRig;
using callstest::Json;
using namespace std::chrono_literals;

constexpr double kPeerTone = 440.0;
constexpr double kInjected = 1000.0;
constexpr double kTrackInput = 700.0;
constexpr unsigned kPcmuRate = 8000;
constexpr size_t kPacketSamples = 160;  // 20 ms
constexpr int kRtpPackets = 200;        // 4 s of audio
constexpr int kRtcpPackets = 5;
constexpr uint32_t kInjectedSsrc = 0x1badf00d;

// G.711 mu-law of one 16-bit sample
uint8_t ulaw(int16_t pcm)
{
	constexpr int kBias = 0x84;
	constexpr int kClip = 32635;
	int s = pcm;
	const int sign = s < 0 ? 0x80 : 0;
	if (sign)
		s = -s;
	s = std::min(s, kClip) + kBias;
	int exponent = 7;
	for (int mask = 0x4000; !(s & mask) && exponent > 0; mask >>= 1)
		--exponent;
	const int mantissa = (s >> (exponent + 3)) & 0x0f;
	return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

void put32(std::vector<uint8_t> &p, uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		p.push_back(static_cast<uint8_t>(v >> shift));
}

// RTP packet i of a PCMU stream (payload type 0) of a tone
std::vector<uint8_t> rtp_packet(int i, double freq = kInjected,
				uint32_t ssrc = kInjectedSsrc)
{
	std::vector<uint8_t> p = {0x80, static_cast<uint8_t>(i ? 0x00 : 0x80)};
	p.push_back(static_cast<uint8_t>(i >> 8));
	p.push_back(static_cast<uint8_t>(i));
	put32(p, static_cast<uint32_t>(i * kPacketSamples));
	put32(p, ssrc);
	for (int16_t x : tone::sine(freq, kPcmuRate, kPacketSamples, 16000.0,
				    size_t(i) * kPacketSamples))
		p.push_back(ulaw(x));
	return p;
}

// An RTCP receiver report without report blocks
std::vector<uint8_t> rtcp_packet()
{
	std::vector<uint8_t> p = {0x80, 201, 0x00, 0x01};
	put32(p, kInjectedSsrc);
	return p;
}

struct Address {
	std::string ip;
	uint16_t port = 0;
	std::string text() const { return ip + ":" + std::to_string(port); }
};

// The plug-in's RTP and RTCP addresses as the peer's call shows them
// ("remote: 127.0.0.1:P/127.0.0.1:Q" in its audio debug)
bool media_addresses(peers::BaresipPeer &peer, Address *rtp, Address *rtcp)
{
	const auto r = peer.command("audio_debug");
	if (!r || !r->ok)
		return false;
	static const std::regex re(
		R"(remote: ([0-9.]+):([0-9]+)/([0-9.]+):([0-9]+))");
	std::smatch m;
	if (!std::regex_search(r->data, m, re))
		return false;
	*rtp = {m[1], uint16_t(std::stoi(m[2]))};
	*rtcp = {m[3], uint16_t(std::stoi(m[4]))};
	return rtp->port && rtcp->port;
}

// A UDP socket of the injector, bound to ip and a port the system picks
class Injector {
public:
	explicit Injector(const std::string &ip)
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
		socklen_t n = sizeof(a);
		if (fd_ < 0 || bind(fd_, (sockaddr *)&a, n) ||
		    getsockname(fd_, (sockaddr *)&a, &n))
			return;
		local_ = {ip, ntohs(a.sin_port)};
	}
	~Injector()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	bool ok() const { return local_.port != 0; }
	const Address &local() const { return local_; }
	bool send(const Address &to, const std::vector<uint8_t> &p) const
	{
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(to.port);
		inet_pton(AF_INET, to.ip.c_str(), &a.sin_addr);
		return sendto(fd_, p.data(), p.size(), 0, (sockaddr *)&a,
			      sizeof(a)) == ssize_t(p.size());
	}

private:
	int fd_ = -1;
	Address local_;
};

// Frames [from, end) of an instance's captured main output (left
// channel) as a recording
peers::Wav output_of(const corhost::AudioBuffer &b, size_t from = 0)
{
	peers::Wav w;
	w.rate = b.sample_rate;
	w.channels = 1;
	if (b.channels.empty())
		return w;
	const auto &l = b.channels[0];
	for (size_t i = std::min(from, l.size()); i < l.size(); ++i)
		w.mono.push_back(static_cast<int16_t>(
			std::lround(std::clamp(l[i], -1.0f, 1.0f) * 32767.0f)));
	return w;
}

size_t captured_frames_of(const CallsRig &rig)
{
	const auto b = rig.captured(0);
	return b.channels.empty() ? 0 : b.channels[0].size();
}

// An established outgoing call of the plug-in on track 1 to a Debian
// baresip peer sending a 440 Hz tone, the whole of track 1's output kept
struct PeerCall {
	std::string mediaenc;  // of both sides' accounts, "" for none

	peers::Registrar reg{std::vector<peers::SipUser>{{"1001", "pw-1001"},
							 {"1002", "pw-1002"}}};
	std::unique_ptr<peers::BaresipPeer> peer;
	std::unique_ptr<CallsRig> rig;
	std::unique_ptr<callstest::Page> calls, baresip;

	void establish()
	{
		ASSERT_TRUE(reg.start()) << reg.log();
		peers::PeerOptions o;
		o.user = "1002";
		o.password = "pw-1002";
		o.registrar = &reg;
		o.tone_hz = kPeerTone;
		o.codecs = {peers::Codec::kPcmu};
		o.mediaenc = mediaenc;
		peer = std::make_unique<peers::BaresipPeer>(o);
		ASSERT_TRUE(peer->start()) << peer->log();
		ASSERT_EQ(peers::RegState::kRegistered,
			  peer->wait_registration())
			<< peer->log();

		std::string modules, params;
		if (!mediaenc.empty()) {
			modules = "module\t\t\t" + mediaenc + ".so\n";
			params = ",\"mediaenc\":" +
				 callstest::json_quote(mediaenc);
		}
		rig = std::make_unique<CallsRig>(
			callstest::RigOptions{.config_extra = modules});
		std::string err;
		ASSERT_TRUE(rig->add_tracks(1, &err)) << err;
		calls = rig->page("/ws_calls");
		baresip = rig->page("/ws_baresip");
		ASSERT_TRUE(calls && baresip);
		ASSERT_TRUE(baresip->send(
			addsip("1001", "pw-1001", reg.domain(), params)));
		ASSERT_TRUE(baresip->wait_object([](const Json &j) {
			return j.get("0").get("status").boolean();
		})) << rig->log();

		ASSERT_TRUE(rig->start_audio(
			{corhost::InputSource::tone(kTrackInput, 0.3)}, 120));
		ASSERT_TRUE(baresip->send("{\"command\":\"call\",\"dial\":"
					  "\"1002\",\"track\":1}"));
		ASSERT_TRUE(calls->wait_object([](const Json &j) {
			return j.get("1").get("state").str() == "Established";
		})) << rig->log();
		ASSERT_TRUE(peer->wait_event("CALL_ESTABLISHED"))
			<< peer->log();
	}

	size_t captured_frames() const { return captured_frames_of(*rig); }

	// Waits until the output after frame `from` has a second of the
	// peer's tone
	bool hears_peer_after(size_t from) const
	{
		return webtest::eventually(
			[&] {
				const auto w =
					output_of(rig->captured(0), from);
				return peers::spans_with_tone(w, kPeerTone) >=
				       4;
			},
			30);
	}

	void hang_up()
	{
		ASSERT_TRUE(
			calls->send("{\"command\":\"hangup\",\"key\":\"1\"}"));
		ASSERT_TRUE(peer->wait_event("CALL_CLOSED")) << peer->log();
	}
};

struct Source {
	const char *name;
	const char *ip;
};

class CallsMediaSource : public ::testing::TestWithParam<Source> {};

TEST_P(CallsMediaSource, InjectedMediaIsNotHeardThePeersStreamIs)
{
	PeerCall call;
	ASSERT_NO_FATAL_FAILURE(call.establish());
	CallsRig &rig = *call.rig;

	Address rtp, rtcp;
	ASSERT_TRUE(media_addresses(*call.peer, &rtp, &rtcp))
		<< call.peer->log();
	// RTP and RTCP each from a socket of its own
	Injector inj(GetParam().ip), inj_rtcp(GetParam().ip);
	ASSERT_TRUE(inj.ok() && inj_rtcp.ok()) << GetParam().ip;

	// the peer's tone is heard before anything is injected
	ASSERT_TRUE(call.hears_peer_after(0)) << rig.log();

	// a stream as the peer's would be, from another source: paced as a
	// sender does, 20 ms a packet
	const size_t from = call.captured_frames();
	for (int i = 0; i < kRtpPackets; ++i) {
		ASSERT_TRUE(inj.send(rtp, rtp_packet(i)));
		if (i % (kRtpPackets / kRtcpPackets) == 0) {
			ASSERT_TRUE(inj_rtcp.send(rtcp, rtcp_packet()));
		}
		std::this_thread::sleep_for(20ms);
	}
	// and a second of the peer's tone after it (past the jitter buffer)
	ASSERT_TRUE(call.hears_peer_after(call.captured_frames())) << rig.log();

	const peers::Wav during = output_of(rig.captured(0), from);
	ASSERT_GE(during.seconds(), 4.0);
	EXPECT_LT(peers::max_share(during, kInjected), 0.05)
		<< "the injected tone was played";
	// the peer's own stream still plays (4 s: 16 stretches; a late
	// packet on a loaded machine leaves a gap)
	EXPECT_GE(peers::spans_with_tone(during, kPeerTone), 8u);

	// one line per source, however many packets came
	const std::string line_rtp = "stream: audio: dropped RTP from " +
				     inj.local().text() +
				     " (not the peer's media address)";
	const std::string line_rtcp = "stream: audio: dropped RTCP from " +
				      inj_rtcp.local().text() +
				      " (not the peer's media address)";
	EXPECT_TRUE(rig.wait_log(line_rtp)) << rig.log();
	EXPECT_TRUE(rig.wait_log(line_rtcp)) << rig.log();
	EXPECT_EQ(1, testutil::count_of(rig.log(), line_rtp));
	EXPECT_EQ(1, testutil::count_of(rig.log(), line_rtcp));
	EXPECT_EQ(2, testutil::count_of(rig.log(), "stream: audio: dropped R"))
		<< rig.log();

	// the call's end tells how many packets were dropped: every one
	// injected, none of the peer's
	ASSERT_NO_FATAL_FAILURE(call.hang_up());
	const std::string count_line =
		"stream: audio: dropped " +
		std::to_string(kRtpPackets + kRtcpPackets) +
		" packets not from the peer's media address";
	EXPECT_TRUE(rig.wait_log(count_line)) << rig.log();
}

INSTANTIATE_TEST_SUITE_P(
	Sources, CallsMediaSource,
	::testing::Values(Source{"AnotherPortOnTheSameAddress", "127.0.0.1"},
			  Source{"AnotherLoopbackAddress", "127.0.0.2"}),
	[](const ::testing::TestParamInfo<Source> &i) {
		return std::string(i.param.name);
	});

struct Setup {
	const char *name;
	const char *mediaenc;
};

class CallsMediaSetup : public ::testing::TestWithParam<Setup> {};

// The peer's media comes from the address of its SDP, DTLS-SRTP's
// handshake included: all of it is taken, both ways, none dropped. (ICE
// is left out: the engine's ice module gathers no loopback candidates.)
TEST_P(CallsMediaSetup, ThePeersMediaIsTaken)
{
	PeerCall call;
	call.mediaenc = GetParam().mediaenc;
	ASSERT_NO_FATAL_FAILURE(call.establish());
	CallsRig &rig = *call.rig;

	EXPECT_TRUE(call.hears_peer_after(0)) << rig.log();
	ASSERT_TRUE(call.peer->wait_received_audio(3.0)) << call.peer->log();
	const auto heard = peers::read_wav(call.peer->received_path());
	ASSERT_TRUE(heard);
	EXPECT_GE(peers::spans_with_tone(*heard, kTrackInput), 4u);

	const std::string log = rig.log();
	if (!call.mediaenc.empty()) {
		EXPECT_EQ(1, testutil::count_of(
				     log, "DTLS-SRTP complete (audio/RTP)"))
			<< log;
	}

	// nothing of the peer's is refused once its address is known (its
	// first packets may come ahead of its answer, and are counted apart)
	ASSERT_NO_FATAL_FAILURE(call.hang_up());
	EXPECT_TRUE(rig.wait_log("Call with sip:1002@")) << rig.log();
	EXPECT_EQ(0,
		  testutil::count_of(rig.log(), "not the peer's media address"))
		<< rig.log();
	EXPECT_EQ(0, testutil::count_of(rig.log(),
					"not from the peer's media address"))
		<< rig.log();
}

INSTANTIATE_TEST_SUITE_P(Setups, CallsMediaSetup,
			 ::testing::Values(Setup{"Plain", ""},
					   Setup{"DtlsSrtp", "dtls_srtp"}),
			 [](const ::testing::TestParamInfo<Setup> &i) {
				 return std::string(i.param.name);
			 });

// A caller that moves its media with a re-INVITE (SIPp; the test sends
// its RTP from the two ports it names): what comes from the new address
// is played, the old address is no longer the peer's
// An outgoing call to a callee (SIPp) that rings for a while before it
// answers: a stream sent to the plug-in's media port from elsewhere, from
// the offer on, is dropped before the answer (no peer address yet) and
// after it (not the peer's), and the count at the call's end holds both
TEST(CallsMediaEarly, PacketsBeforeTheAnswerAreCountedAsDropped)
{
	constexpr int kBefore = 60, kAfter = 40;
	CallsRig rig;
	std::string err;
	ASSERT_TRUE(rig.add_tracks(1, &err)) << err;
	auto calls = rig.page("/ws_calls");
	auto baresip = rig.page("/ws_baresip");
	ASSERT_TRUE(calls && baresip);
	ASSERT_TRUE(baresip->send(
		addsip("caller", "x", "127.0.0.1:9", ",\"regint\":\"0\"")));
	ASSERT_TRUE(baresip->wait_object([](const Json &j) {
		return j.has("0");
	})) << rig.log();
	ASSERT_TRUE(rig.start_audio({corhost::InputSource::silence()}, 120));

	peers::SippOptions o;
	o.scenario = "uas_answer_after_pause.xml";
	o.hold = 3000ms;  // the ringing
	o.timeout = 120s;
	peers::Sipp callee(o);
	ASSERT_TRUE(callee.start());
	ASSERT_TRUE(callee.wait_listening()) << callee.logs();
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"sip:bob@127.0.0.1:" +
		std::to_string(callee.sip_port()) + "\",\"track\":1}"));

	// the plug-in's RTP port, from its offer
	Address rtp{"127.0.0.1", 0};
	ASSERT_TRUE(webtest::eventually([&] {
		static const std::regex re(R"(m=audio ([0-9]+) )");
		std::smatch m;
		const std::string msgs = callee.messages();
		if (std::regex_search(msgs, m, re))
			rtp.port = uint16_t(std::stoi(m[1]));
		return rtp.port != 0;
	})) << callee.logs();

	Injector inj("127.0.0.1");
	ASSERT_TRUE(inj.ok());
	for (int i = 0; i < kBefore; ++i)
		ASSERT_TRUE(inj.send(rtp, rtp_packet(i)));
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return j.get("1").get("state").str() == "Established";
	})) << rig.log()
	    << callee.logs();
	for (int i = kBefore; i < kBefore + kAfter; ++i)
		ASSERT_TRUE(inj.send(rtp, rtp_packet(i)));
	// one packet from another source after them: once it is logged, the
	// port has been read up to it
	Injector last("127.0.0.1");
	ASSERT_TRUE(last.ok());
	ASSERT_TRUE(last.send(rtp, rtp_packet(0)));
	EXPECT_TRUE(rig.wait_log("stream: audio: dropped RTP from " +
				 last.local().text() +
				 " (not the peer's media address)"))
		<< rig.log();

	// the counts at the call's end: before the answer named the peer's
	// address (those read before it came) and after it, every packet
	ASSERT_TRUE(calls->send("{\"command\":\"hangup\",\"key\":\"1\"}"));
	EXPECT_EQ(0, callee.wait(60s)) << callee.logs();
	// (the count before the answer, when there is one, is logged first)
	ASSERT_TRUE(rig.wait_log(" packets not from the peer's media address"))
		<< rig.log();
	const std::string log = rig.log();
	static const std::regex after_re(
		"stream: audio: dropped ([0-9]+) packets not from the peer's"
		" media address");
	static const std::regex before_re(
		"stream: audio: dropped ([0-9]+) packets that came before the"
		" peer's media address was known");
	std::smatch m;
	int dropped = 0;
	if (std::regex_search(log, m, after_re))
		dropped += std::stoi(m[1]);
	if (std::regex_search(log, m, before_re))
		dropped += std::stoi(m[1]);
	EXPECT_EQ(kBefore + kAfter + 1, dropped) << log;
}

TEST(CallsMediaMove, AReInviteMovesThePeersMediaAddress)
{
	peers::Registrar reg(std::vector<peers::SipUser>{{"1001", "pw-1001"}});
	ASSERT_TRUE(reg.start()) << reg.log();
	CallsRig rig({.auto_answer = true});
	std::string err;
	ASSERT_TRUE(rig.add_tracks(1, &err)) << err;
	auto calls = rig.page("/ws_calls");
	auto baresip = rig.page("/ws_baresip");
	ASSERT_TRUE(calls && baresip);
	ASSERT_TRUE(baresip->send(addsip("1001", "pw-1001", reg.domain())));
	ASSERT_TRUE(baresip->wait_object([](const Json &j) {
		return j.get("0").get("status").boolean();
	})) << rig.log();
	ASSERT_TRUE(rig.start_audio({corhost::InputSource::silence()}, 120));

	Injector first("127.0.0.1"), second("127.0.0.1");
	ASSERT_TRUE(first.ok() && second.ok());
	peers::SippOptions o;
	o.scenario = "uac_moves_media.xml";
	o.remote = "127.0.0.1:" + std::to_string(rig.sip_port());
	o.service = "1001";
	o.inject = {{std::to_string(first.local().port),
		     std::to_string(second.local().port)}};
	o.hold = 3000ms;
	o.timeout = 120s;
	peers::Sipp sipp(o);
	ASSERT_TRUE(sipp.start()) << sipp.logs();
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return j.get("1").get("state").str() == "Established";
	})) << rig.log()
	    << sipp.logs();

	// the plug-in's RTP port, from its answer
	Address rtp{"127.0.0.1", 0};
	ASSERT_TRUE(webtest::eventually([&] {
		static const std::regex re(R"(m=audio ([0-9]+) )");
		const std::string m = sipp.messages();
		for (auto it = std::sregex_iterator(m.begin(), m.end(), re);
		     it != std::sregex_iterator(); ++it) {
			const int port = std::stoi((*it)[1]);
			if (port != first.local().port &&
			    port != second.local().port)
				rtp.port = uint16_t(port);
		}
		return rtp.port != 0;
	})) << sipp.logs();

	// the peer's tone from its first address until its re-INVITE is
	// answered (its second 200 for CSeq 2 INVITE)
	int seq = 0;
	const auto moved = [&] {
		return testutil::count_of(sipp.messages(), "CSeq: 2 INVITE") >=
		       2;
	};
	const auto until = std::chrono::steady_clock::now() + 60s;
	while (!moved()) {
		ASSERT_LT(std::chrono::steady_clock::now(), until)
			<< sipp.logs();
		ASSERT_TRUE(first.send(
			rtp, rtp_packet(seq++, kPeerTone, 0x5eed0001)));
		std::this_thread::sleep_for(20ms);
	}

	// then from its second address, while the first one sends 1 kHz
	const size_t from = captured_frames_of(rig);
	for (int i = 0; i < kRtpPackets; ++i) {
		ASSERT_TRUE(second.send(
			rtp, rtp_packet(seq++, kPeerTone, 0x5eed0001)));
		ASSERT_TRUE(first.send(rtp, rtp_packet(i)));
		std::this_thread::sleep_for(20ms);
	}
	// and on from the second address until a second of it is heard
	// after that (past the jitter buffer)
	const size_t end = captured_frames_of(rig);
	const auto more_until = std::chrono::steady_clock::now() + 60s;
	for (int i = 0;; ++i) {
		if (i % 10 == 0 &&
		    peers::spans_with_tone(output_of(rig.captured(0), end),
					   kPeerTone) >= 4)
			break;
		ASSERT_LT(std::chrono::steady_clock::now(), more_until)
			<< rig.log();
		ASSERT_TRUE(second.send(
			rtp, rtp_packet(seq++, kPeerTone, 0x5eed0001)));
		std::this_thread::sleep_for(20ms);
	}
	const peers::Wav after = output_of(rig.captured(0), from);
	ASSERT_GE(after.seconds(), 4.0);
	EXPECT_LT(peers::max_share(after, kInjected), 0.05)
		<< "the old address was played";
	EXPECT_GE(peers::spans_with_tone(after, kPeerTone), 8u);
	EXPECT_TRUE(rig.wait_log("stream: audio: dropped RTP from " +
				 first.local().text() +
				 " (not the peer's media address)"))
		<< rig.log();

	ASSERT_TRUE(calls->send("{\"command\":\"hangup\",\"key\":\"1\"}"));
	EXPECT_EQ(0, sipp.wait(60s)) << sipp.logs();
}

}  // namespace
