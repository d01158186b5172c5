// A caller whose RTP changes its payload type packet by packet (PCMU,
// PCMA, G.722, PCMU, ...) while the track sends audio into the call of the
// real Corvena.clap in the project's host. The caller is played by the
// test itself over raw UDP on 127.0.0.1: SIP from one port, RTP from the
// port its SDP names. Every change to or from G.722 makes the engine set
// up the call's decoder and audio filters afresh on its own thread while
// the call's transmit thread encodes the track's audio through those
// filters. The track's audio keeps reaching the caller and the call ends
// cleanly on the caller's BYE. Run in the AddressSanitizer build too,
// with the engine instrumented, where an encode from a filter buffer
// that the engine thread freed is reported.
//
// The same caller then changes the call's codec instead: re-INVITEs, each
// answered before the next, that offer one codec at a time (opus, G.722,
// PCMU, PCMA) while the transmit thread encodes the track's audio. Every
// change makes the engine thread replace the encoder and free the state
// of the one before; in the AddressSanitizer build an encode with a freed
// encoder state is reported (the changes meet an encode in most runs,
// not in every one).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calls_rig.h"
#include "peer_process.h"
#include "peer_registrar.h"

namespace {

using callstest::addsip;
using callstest::CallsRig;
using callstest::Json;
using namespace std::chrono_literals;

// The switching packets the caller sends, and the track's packets that
// must still reach it afterwards
constexpr int kSwitchPackets = 6000;
constexpr int kPacketsAfter = 25;
// the engine's log line for each decoder it sets
constexpr const char *kDecoderSet = "audio_recv: Set audio decoder: ";
// Payload types in the order the caller's packets cycle through them:
// PCMU, PCMA (the same rate: the decoder alone changes), G.722
constexpr std::array<uint8_t, 3> kCycle{0, 8, 9};
// One packet's payload: 20 ms of 8000 Hz G.711, or of G.722 at 64 kbit/s
constexpr size_t kPayloadBytes = 160;
constexpr int kWaitMs = 30000;  // bounds a hang only
constexpr peers::Millis kWait{kWaitMs};

// A codec the caller offers: its payload type, rtpmap and fmtp ("" for
// none)
struct Codec {
	uint8_t pt;
	const char *rtpmap;
	const char *fmtp = "";
};
constexpr Codec kPcmu{0, "PCMU/8000"};
constexpr Codec kPcma{8, "PCMA/8000"};
constexpr Codec kG722{9, "G722/8000"};
constexpr Codec kOpus{111, "opus/48000/2"};
// The codec changes, and the codec each offers alone in turn: opus (an
// encoder state) alternates with G.722 (another) and the stateless G.711
// laws, so that every other change frees an opus encoder
constexpr int kCodecChanges = 180;
constexpr std::array<Codec, 6> kCodecCycle{kOpus, kG722, kOpus,
					   kPcmu, kOpus, kPcma};
// Between two changes, 0 to this many re-INVITEs offer the codec of the
// call again, opus with other parameters in turn (its encoder is updated
// in place): their round trips (about a millisecond each) move the next
// change to another point of the transmit thread's 20 ms cycle, so that
// changes meet the encoder at every stage of its work
constexpr int kReoffersMax = 24;
constexpr const char *kOpusParams[] = {"maxaveragebitrate=24000",
				       "useinbandfec=0;stereo=0", ""};

// A UDP socket bound to 127.0.0.1:port
class Udp {
public:
	explicit Udp(int port)
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(uint16_t(port));
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (fd_ >= 0 &&
		    bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa))) {
			close(fd_);
			fd_ = -1;
		}
	}
	~Udp()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	Udp(const Udp &) = delete;
	Udp &operator=(const Udp &) = delete;
	bool ok() const { return fd_ >= 0; }

	bool send_to(const std::string &addr, int port,
		     const std::string &data) const
	{
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(uint16_t(port));
		if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
			return false;
		return sendto(fd_, data.data(), data.size(), 0,
			      reinterpret_cast<sockaddr *>(&sa),
			      sizeof(sa)) == ssize_t(data.size());
	}
	// The next datagram within timeout_ms; nullopt when none came
	std::optional<std::string> recv(int timeout_ms) const
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) <= 0)
			return std::nullopt;
		char buf[65536];
		const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
		if (n < 0)
			return std::nullopt;
		return std::string(buf, size_t(n));
	}

private:
	int fd_ = -1;
};

// The value of the first header line `name` ("To", "Contact", ...) of a
// SIP message, "" when it has none
std::string header(const std::string &msg, const std::string &name)
{
	const std::string key = "\r\n" + name + ":";
	const size_t at = msg.find(key);
	if (at == std::string::npos)
		return "";
	size_t from = at + key.size();
	while (from < msg.size() && msg[from] == ' ')
		++from;
	return msg.substr(from, msg.find("\r\n", from) - from);
}

// The text after `key` in an SDP body up to the end of its line
std::string sdp_value(const std::string &msg, const std::string &key)
{
	const size_t body = msg.find("\r\n\r\n");
	const size_t at = msg.find(key, body == std::string::npos ? 0 : body);
	if (at == std::string::npos)
		return "";
	const size_t from = at + key.size();
	return msg.substr(from, msg.find_first_of("\r\n ", from) - from);
}

// The end of the plug-in's log, for failure reports (the switches make
// it long)
std::string log_tail(const CallsRig &rig)
{
	const std::string log = rig.log();
	constexpr size_t kKeep = 8000;
	return log.size() <= kKeep ? log :
				     "...\n" + log.substr(log.size() - kKeep);
}

// The lines a log file gets from now on that hold `text`: count() is
// how many there are so far.
class LogFollower {
public:
	LogFollower(const std::string &path, std::string text)
	    : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)),
	      text_(std::move(text))
	{
		if (fd_ >= 0)
			offset_ = lseek(fd_, 0, SEEK_END);
	}
	~LogFollower()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	LogFollower(const LogFollower &) = delete;
	LogFollower &operator=(const LogFollower &) = delete;

	size_t count()
	{
		char buf[65536];
		ssize_t n;
		while (fd_ >= 0 &&
		       (n = pread(fd_, buf, sizeof(buf), offset_)) > 0) {
			offset_ += n;
			partial_.append(buf, size_t(n));
			size_t start = 0, end;
			while ((end = partial_.find('\n', start)) !=
			       std::string::npos) {
				const size_t at = partial_.find(text_, start);
				count_ += at != std::string::npos && at < end;
				start = end + 1;
			}
			partial_.erase(0, start);
		}
		return count_;
	}

private:
	int fd_ = -1;
	std::string text_;
	off_t offset_ = 0;
	std::string partial_;
	size_t count_ = 0;
};

// The caller: INVITE with PCMU, PCMA and G.722 offered, ACK, RTP from the
// port its SDP names, re-INVITEs, BYE.
class RawCaller {
public:
	RawCaller() : sip_(ports_[0]), rtp_(ports_[2]), rtcp_(ports_[3]) {}
	bool ok() const { return sip_.ok() && rtp_.ok() && rtcp_.ok(); }
	const std::string &trace() const { return trace_; }
	int media_port() const { return media_port_; }
	const std::string &media_addr() const { return media_addr_; }

	bool invite(int callee_port, const std::string &user)
	{
		callee_port_ = callee_port;
		target_ = "sip:" + user +
			  "@127.0.0.1:" + std::to_string(callee_port);
		const std::string body = offer({kPcmu, kPcma, kG722});
		if (!send_sip("INVITE " + target_ + " SIP/2.0\r\n" +
			      common("invite", cseq_, "INVITE",
				     "<" + target_ + ">") +
			      "Content-Type: application/sdp\r\n"
			      "Content-Length: " +
			      std::to_string(body.size()) + "\r\n\r\n" + body))
			return false;
		auto ok = await_final(cseq_, "INVITE");
		if (!ok || ok->rfind("SIP/2.0 200", 0) != 0)
			return false;
		to_ = header(*ok, "To");
		const std::string contact = header(*ok, "Contact");
		const size_t lt = contact.find('<');
		const size_t gt = contact.find('>');
		if (lt != std::string::npos && gt != std::string::npos)
			target_ = contact.substr(lt + 1, gt - lt - 1);
		media_addr_ = sdp_value(*ok, "c=IN IP4 ");
		media_port_ = std::atoi(sdp_value(*ok, "m=audio ").c_str());
		return ack(cseq_) && media_port_ > 0 && !media_addr_.empty();
	}

	// A re-INVITE in the call that offers `codec` alone, and its ACK:
	// the payload type the callee's 200 answers with, nullopt on any
	// other final response
	std::optional<int> reinvite(const Codec &codec)
	{
		++cseq_;
		const std::string body = offer({codec});
		if (!send_sip("INVITE " + target_ + " SIP/2.0\r\n" +
			      common("reinvite-" + std::to_string(cseq_), cseq_,
				     "INVITE", to_) +
			      "Content-Type: application/sdp\r\n"
			      "Content-Length: " +
			      std::to_string(body.size()) + "\r\n\r\n" + body))
			return std::nullopt;
		auto ok = await_final(cseq_, "INVITE");
		if (!ok || ok->rfind("SIP/2.0 200", 0) != 0 || !ack(cseq_))
			return std::nullopt;
		return std::atoi(sdp_value(*ok, " RTP/AVP ").c_str());
	}

	bool bye()
	{
		++cseq_;
		if (!send_sip("BYE " + target_ + " SIP/2.0\r\n" +
			      common("bye", cseq_, "BYE", to_) +
			      "Content-Length: 0\r\n\r\n"))
			return false;
		auto r = await_final(cseq_, "BYE");
		return r && r->rfind("SIP/2.0 200", 0) == 0;
	}

	// One RTP packet from the media port to the callee's
	bool send_rtp(uint8_t pt, uint16_t seq, uint32_t ts)
	{
		std::string p(12 + kPayloadBytes, '\0');
		p[0] = char(0x80);
		p[1] = char(pt);
		p[2] = char(seq >> 8);
		p[3] = char(seq);
		for (int i = 0; i < 4; ++i) {
			p[4 + i] = char(ts >> (24 - 8 * i));
			p[8 + i] = char(kSsrc >> (24 - 8 * i));
		}
		// silence in G.711 (either law); any bytes decode as G.722
		std::fill(p.begin() + 12, p.end(), pt == 8 ? '\xd5' : '\xff');
		return rtp_.send_to(media_addr_, media_port_, p);
	}

	// Counts the RTP packets from the callee's media port that come within
	// timeout_ms (then those already there without waiting); their
	// payload types are kept.
	int take_rtp(int timeout_ms)
	{
		int n = 0;
		for (auto d = rtp_.recv(timeout_ms); d; d = rtp_.recv(0)) {
			if (d->size() > 12 && (uint8_t((*d)[0]) >> 6) == 2) {
				++n;
				pts_.push_back(uint8_t((*d)[1]) & 0x7f);
			}
		}
		while (rtcp_.recv(0)) {
		}
		// a retransmitted 200 to the INVITE gets its ACK again
		while (auto m = sip_.recv(0))
			answer_retransmission(*m);
		return n;
	}
	const std::vector<uint8_t> &received_payload_types() const
	{
		return pts_;
	}
	// Takes the callee's RTP until a packet with payload type `pt` is
	// among those that came after the first `from`; false when none
	// comes within timeout_ms of the last one
	bool await_rtp(uint8_t pt, size_t from, int timeout_ms)
	{
		while (std::find(pts_.begin() + ptrdiff_t(from), pts_.end(),
				 pt) == pts_.end()) {
			if (take_rtp(timeout_ms) == 0)
				return false;
		}
		return true;
	}

private:
	static constexpr uint32_t kSsrc = 0x5a17c4e1;

	// An SDP offer of `codecs`, in a new version of the session
	std::string offer(const std::vector<Codec> &codecs)
	{
		std::string fmts, maps;
		for (const Codec &c : codecs) {
			fmts += " " + std::to_string(c.pt);
			maps += "a=rtpmap:" + std::to_string(c.pt) + " " +
				c.rtpmap + "\r\n";
			if (*c.fmtp)
				maps += "a=fmtp:" + std::to_string(c.pt) + " " +
					c.fmtp + "\r\n";
		}
		return "v=0\r\n"
		       "o=caller 1 " +
		       std::to_string(++sdp_version_) +
		       " IN IP4 127.0.0.1\r\n"
		       "s=-\r\n"
		       "c=IN IP4 127.0.0.1\r\n"
		       "t=0 0\r\n"
		       "m=audio " +
		       std::to_string(ports_[2]) + " RTP/AVP" + fmts + "\r\n" +
		       maps +
		       "a=ptime:20\r\n"
		       "a=sendrecv\r\n";
	}

	std::string common(const std::string &branch, int cseq,
			   const std::string &method, const std::string &to)
	{
		const std::string me = "127.0.0.1:" + std::to_string(ports_[0]);
		return "Via: SIP/2.0/UDP " + me + ";rport;branch=z9hG4bK-pt-" +
		       branch +
		       "\r\n"
		       "Max-Forwards: 70\r\n"
		       "From: <sip:caller@" +
		       me +
		       ">;tag=pt-switch\r\n"
		       "To: " +
		       to +
		       "\r\n"
		       "Call-ID: pt-switch-" +
		       std::to_string(ports_[0]) +
		       "@127.0.0.1\r\n"
		       "CSeq: " +
		       std::to_string(cseq) + " " + method +
		       "\r\n"
		       "Contact: <sip:caller@" +
		       me + ">\r\n";
	}
	bool send_sip(const std::string &msg)
	{
		trace_ += "--> " + msg + "\n";
		return sip_.send_to("127.0.0.1", callee_port_, msg);
	}
	// The ACK to the 200 of our INVITE with CSeq `cseq`
	bool ack(int cseq)
	{
		return send_sip("ACK " + target_ + " SIP/2.0\r\n" +
				common("ack-" + std::to_string(cseq), cseq,
				       "ACK", to_) +
				"Content-Length: 0\r\n\r\n");
	}
	void answer_retransmission(const std::string &m)
	{
		trace_ += "<-- " + m + "\n";
		const std::string cseq = header(m, "CSeq");
		const size_t sp = cseq.find(' ');
		if (m.rfind("SIP/2.0 200", 0) == 0 && sp != std::string::npos &&
		    cseq.substr(sp) == " INVITE")
			ack(std::atoi(cseq.c_str()));
	}
	// The final response to our request `cseq` `method` (requests from
	// the callee are not expected here and only kept in the trace)
	std::optional<std::string> await_final(int cseq,
					       const std::string &method)
	{
		const std::string want = std::to_string(cseq) + " " + method;
		const auto until = peers::Clock::now() + 30s;
		while (peers::Clock::now() < until) {
			auto m = sip_.recv(100);
			if (!m)
				continue;
			trace_ += "<-- " + *m + "\n";
			if (m->rfind("SIP/2.0 ", 0) != 0 ||
			    header(*m, "CSeq") != want) {
				answer_retransmission(*m);
				continue;
			}
			if ((*m)[8] != '1')
				return m;
		}
		return std::nullopt;
	}

	peers::PortBlock ports_;
	Udp sip_, rtp_, rtcp_;
	int callee_port_ = 0;
	std::string target_, to_, media_addr_, trace_;
	int media_port_ = 0;
	int cseq_ = 1;
	int sdp_version_ = 0;
	std::vector<uint8_t> pts_;
};

// The end of the caller's SIP trace, for failure reports
std::string trace_tail(const RawCaller &caller)
{
	const std::string &t = caller.trace();
	constexpr size_t kKeep = 4000;
	return t.size() <= kKeep ? t : "...\n" + t.substr(t.size() - kKeep);
}

// A track whose input is a tone, in a call the raw caller made to it: the
// call's transmit thread encodes all along
class CallsPayloadSwitch : public ::testing::Test {
protected:
	// The call, established, with the track's audio reaching the caller
	void call_track()
	{
		ASSERT_TRUE(reg.start()) << reg.log();
		std::string err;
		ASSERT_TRUE(rig.add_tracks(1, &err)) << err;
		calls = rig.page("/ws_calls");
		baresip = rig.page("/ws_baresip");
		ASSERT_TRUE(calls && baresip);
		ASSERT_TRUE(
			baresip->send(addsip("1001", "pw-1001", reg.domain())));
		ASSERT_TRUE(baresip->wait_object([](const Json &j) {
			return j.get("0").get("status").boolean();
		})) << log_tail(rig);
		ASSERT_TRUE(
			rig.start_audio({corhost::InputSource::tone(1000)}));

		ASSERT_TRUE(caller.ok());
		ASSERT_TRUE(caller.invite(rig.sip_port(), "1001"))
			<< caller.trace() << log_tail(rig);
		EXPECT_EQ("127.0.0.1", caller.media_addr());
		ASSERT_TRUE(calls->wait_object([](const Json &j) {
			return j.get("1").get("state").str() == "Established";
		})) << log_tail(rig);
		ASSERT_GT(caller.take_rtp(kWaitMs), 0) << log_tail(rig);
	}

	// The caller's BYE ends the call cleanly
	void hang_up()
	{
		ASSERT_TRUE(caller.bye()) << caller.trace() << log_tail(rig);
		ASSERT_TRUE(calls->wait_callback("CLOSED")) << log_tail(rig);
		ASSERT_TRUE(calls->wait_object([](const Json &j) {
			return !j.has("1");
		})) << log_tail(rig);
		rig.stop_audio();
	}

	peers::Registrar reg{std::vector<peers::SipUser>{{"1001", "pw-1001"}}};
	CallsRig rig{{.auto_answer = true}};
	std::unique_ptr<callstest::Page> calls, baresip;
	RawCaller caller;
};

TEST_F(CallsPayloadSwitch, TheTrackKeepsSendingAndTheCallEndsCleanly)
{
	ASSERT_NO_FATAL_FAILURE(call_track());

	// One packet at a time: a change to or from G.722 makes the engine
	// drop what waits on its media socket, so the next packet goes out
	// once the engine has set the decoder for this one (its log line).
	LogFollower decoders_set(rig.file("logs/corvena.0.log"), kDecoderSet);
	uint16_t seq = 1;
	uint32_t ts = 0;
	for (int i = 0; i < kSwitchPackets; ++i) {
		ASSERT_TRUE(caller.send_rtp(kCycle[size_t(i) % kCycle.size()],
					    seq++, ts));
		ts += 160;
		// the first packet has the payload type the call started with
		const auto until = peers::Clock::now() + kWait;
		while (decoders_set.count() < size_t(i) &&
		       peers::Clock::now() < until)
			caller.take_rtp(1);  // the track's packets meanwhile
		ASSERT_EQ(size_t(i), decoders_set.count())
			<< "packet " << i << "\n"
			<< log_tail(rig);
	}

	// and still does after it, from the same encoder
	const size_t before = caller.received_payload_types().size();
	int after = 0;
	while (after < kPacketsAfter) {
		const int n = caller.take_rtp(kWaitMs);
		ASSERT_GT(n, 0) << "the track's audio stopped after " << after
				<< " packets\n"
				<< log_tail(rig);
		after += n;
	}
	const auto &pts = caller.received_payload_types();
	for (size_t i = before; i < pts.size(); ++i)
		ASSERT_EQ(pts.front(), pts[i]) << "packet " << i;

	hang_up();
}

TEST_F(CallsPayloadSwitch, CodecChangesKeepTheTrackSendingAndTheCallEnds)
{
	ASSERT_NO_FATAL_FAILURE(call_track());

	// One re-INVITE at a time, the next once the 200 of this one is in
	// (the engine has set the encoder by then). After each change the
	// track's audio comes in the new codec before the next change.
	int reinvites = 0;
	const auto offer = [&](const Codec &codec) {
		++reinvites;
		ASSERT_EQ(std::optional<int>(codec.pt), caller.reinvite(codec))
			<< "re-INVITE " << reinvites << " offering "
			<< codec.rtpmap << " " << codec.fmtp << "\n"
			<< trace_tail(caller) << log_tail(rig);
	};
	for (int i = 0; i < kCodecChanges; ++i) {
		const Codec &codec =
			kCodecCycle[size_t(i) % kCodecCycle.size()];
		caller.take_rtp(0);
		const size_t from = caller.received_payload_types().size();
		ASSERT_NO_FATAL_FAILURE(offer(codec));
		ASSERT_TRUE(caller.await_rtp(codec.pt, from, kWaitMs))
			<< "no " << codec.rtpmap << " from the track after "
			<< reinvites << " re-INVITEs\n"
			<< log_tail(rig);
		for (int k = 0; k < i % (kReoffersMax + 1); ++k) {
			Codec again = codec;
			if (codec.pt == kOpus.pt)
				again.fmtp =
					kOpusParams[size_t(i + k) %
						    std::size(kOpusParams)];
			ASSERT_NO_FATAL_FAILURE(offer(again));
		}
	}

	// the track's audio still reaches the caller, in the codec of the
	// last answer (a packet or so of the one before may still come)
	const uint8_t last =
		kCodecCycle[size_t(kCodecChanges - 1) % kCodecCycle.size()].pt;
	caller.take_rtp(0);
	const size_t from = caller.received_payload_types().size();
	int in_last = 0, others = 0;
	while (in_last < kPacketsAfter) {
		ASSERT_GT(caller.take_rtp(kWaitMs), 0)
			<< "the track's audio stopped after " << in_last
			<< " packets\n"
			<< log_tail(rig);
		const auto &pts = caller.received_payload_types();
		in_last = int(std::count(pts.begin() + ptrdiff_t(from),
					 pts.end(), last));
		others = int(pts.size() - from) - in_last;
		ASSERT_LT(others, kPacketsAfter) << log_tail(rig);
	}

	hang_up();
}

}  // namespace
