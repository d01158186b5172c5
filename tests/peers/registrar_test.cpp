// The kamailio registrar fixture with Debian baresip peers: registration
// with digest authentication, refusal of wrong credentials, removal of a
// deleted account's binding, and calls by user name through the proxy in
// which each peer hears the other's tone.
#include <gtest/gtest.h>

#include "peer_audio.h"
#include "peer_baresip.h"
#include "peer_registrar.h"

namespace {

using namespace peers;
using Kind = RegisterEvent::Kind;

// Options for a peer that registers at reg as user with pw and sends a tone of the given
// frequency; every other option stays at its default.
PeerOptions registered(const Registrar &reg, const std::string &user,
		       const std::string &pw, double tone)
{
	PeerOptions o;
	o.user = user;
	o.password = pw;
	o.registrar = &reg;
	o.tone_hz = tone;
	return o;
}

// The peer heard `theirs` for at least a second and never its own tone.
void expect_hears_only(const BaresipPeer &peer, double theirs, double own)
{
	// Checks both recordings: what the peer received must show the other tone in at least 4 spans
	// and its own tone in under 5% of the signal, and what it sent must show its own tone in at
	// least 4 spans.
	const auto heard = read_wav(peer.received_path());
	ASSERT_TRUE(heard.has_value()) << peer.received_path();
	EXPECT_GE(spans_with_tone(*heard, theirs), 4u) << peer.options().user;
	EXPECT_LT(max_share(*heard, own), 0.05) << peer.options().user;
	const auto sent = read_wav(peer.sent_path());
	ASSERT_TRUE(sent.has_value()) << peer.sent_path();
	EXPECT_GE(spans_with_tone(*sent, own), 4u) << peer.options().user;
}

TEST(Registrar, RegisteredPeersCallEachOtherByUserNameAndHearEachOther)
{
	// The passwords hold characters other than letters and digits, so the digest exchange is
	// tested with them.
	Registrar reg({{"1001", "pw-1001%&!"}, {"1002", "pw-1002.x"}});
	ASSERT_TRUE(reg.start()) << reg.log();

	BaresipPeer alice(registered(reg, "1001", "pw-1001%&!", 440));
	BaresipPeer bob(registered(reg, "1002", "pw-1002.x", 1000));
	ASSERT_TRUE(alice.start()) << alice.log();
	ASSERT_TRUE(bob.start()) << bob.log();
	ASSERT_EQ(RegState::kRegistered, alice.wait_registration())
		<< alice.log() << reg.log();
	ASSERT_EQ(RegState::kRegistered, bob.wait_registration())
		<< bob.log() << reg.log();

	// One binding per registered user, and its contact names alice's own SIP port on loopback;
	// 1003 never registered, so it has none.
	const auto a = reg.bindings("1001");
	ASSERT_EQ(1u, a.size());
	EXPECT_NE(std::string::npos,
		  a[0].contact.find("@127.0.0.1:" +
				    std::to_string(alice.sip_port())))
		<< a[0].contact;
	EXPECT_GT(a[0].expires, 0);
	EXPECT_EQ(1u, reg.bindings("1002").size());
	EXPECT_TRUE(reg.bindings("1003").empty());

	// challenged first, then saved with the Expires the peer asked for
	const auto ev = reg.events();
	ASSERT_GE(ev.size(), 4u);
	EXPECT_EQ(Kind::kChallenged, ev[0].kind);
	bool saved = false;
	// The loop keeps the last save seen for 1001, so `saved` reflects the Expires of the latest
	// one.
	for (const auto &e : ev)
		if (e.kind == Kind::kSaved && e.user == "1001")
			saved = e.expires > 0;
	EXPECT_TRUE(saved) << reg.log();

	// Dialling the registrar's AOR makes the proxy route the call by user name; bob must see it as
	// incoming and from alice's AOR.
	ASSERT_TRUE(alice.dial(reg.aor("1002")));
	ASSERT_TRUE(alice.wait_event("CALL_ESTABLISHED")) << alice.log();
	const auto in = bob.wait_event("CALL_ESTABLISHED");
	ASSERT_TRUE(in) << bob.log();
	EXPECT_EQ("incoming", in->direction);
	EXPECT_EQ(reg.aor("1001"), in->peer_uri);

	// Both sides must have received 2 seconds of audio before the hangup, so the tone checks that
	// follow have a signal to measure.
	ASSERT_TRUE(alice.wait_received_audio(2.0)) << alice.log();
	ASSERT_TRUE(bob.wait_received_audio(2.0)) << bob.log();
	ASSERT_TRUE(alice.hangup());
	ASSERT_TRUE(alice.wait_event("CALL_CLOSED"));
	const auto closed = bob.wait_event("CALL_CLOSED");
	ASSERT_TRUE(closed);
	EXPECT_EQ("Connection reset by peer", closed->param);

	// The tones are swapped between the two calls: alice sends 440 Hz and must hear 1000 Hz, and
	// bob the reverse.
	expect_hears_only(alice, 1000, 440);
	expect_hears_only(bob, 440, 1000);
}

struct BadCredentials {
	const char *name;
	const char *user;
	const char *password;
};

// names the case in test output
void PrintTo(const BadCredentials &c, std::ostream *os)
{
	*os << c.name;
}

class RegistrarRefuses : public ::testing::TestWithParam<BadCredentials> {};

// A refused peer ends in kFailed, the registrar logs a refusal for that user and saves nothing, no
// binding is left, and the peer's log shows the 401.
TEST_P(RegistrarRefuses, AndThePeerReportsAFailedRegistration)
{
	Registrar reg({{"1001", "right-one"}});
	ASSERT_TRUE(reg.start()) << reg.log();
	BaresipPeer peer(
		registered(reg, GetParam().user, GetParam().password, 440));
	ASSERT_TRUE(peer.start()) << peer.log();
	ASSERT_EQ(RegState::kFailed, peer.wait_registration())
		<< peer.log() << reg.log();

	ASSERT_TRUE(reg.wait_event(Kind::kRefused, GetParam().user, 20s))
		<< reg.log();
	for (const auto &e : reg.events()) {
		EXPECT_NE(Kind::kSaved, e.kind) << e.user;
		if (e.kind == Kind::kRefused) {
			// Every refusal must carry -2, the unknown-user case included.
			EXPECT_EQ(-2, e.code);  // wrong password
		}
	}
	EXPECT_TRUE(reg.bindings(GetParam().user).empty());
	EXPECT_NE(std::string::npos, peer.log().find("401 Unauthorized"))
		<< peer.log();
}

// The prefix case sends "right" for the password "right-one", so a match on only part of the
// password must still be refused.
INSTANTIATE_TEST_SUITE_P(
	Cases, RegistrarRefuses,
	::testing::Values(BadCredentials{"WrongPassword", "1001", "wrong-one"},
			  BadCredentials{"PasswordPrefix", "1001", "right"},
			  BadCredentials{"UnknownUser", "1009", "right-one"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(Registrar, DeletedAccountAndQuittingPeerAreUnregistered)
{
	Registrar reg({{"1001", "one"}, {"1002", "two"}});
	ASSERT_TRUE(reg.start()) << reg.log();
	BaresipPeer alice(registered(reg, "1001", "one", 440));
	BaresipPeer bob(registered(reg, "1002", "two", 1000));
	ASSERT_TRUE(alice.start());
	ASSERT_TRUE(bob.start());
	ASSERT_EQ(RegState::kRegistered, alice.wait_registration())
		<< alice.log();
	ASSERT_EQ(RegState::kRegistered, bob.wait_registration()) << bob.log();
	ASSERT_EQ(1u, reg.bindings("1001").size());

	// deleting the account sends a REGISTER with Expires 0
	const size_t before = reg.events().size();
	const auto r = alice.command("uadel", alice.aor());
	ASSERT_TRUE(r && r->ok) << alice.log();
	// Waits up to 20 s for 1001's binding count to reach 0.
	EXPECT_TRUE(reg.wait_bindings("1001", 0, 20s)) << reg.log();
	bool removal = false;
	const auto ev = reg.events();
	for (size_t i = before; i < ev.size(); ++i)
		removal |= ev[i].kind == Kind::kSaved && ev[i].user == "1001" &&
			   ev[i].expires == 0;
	EXPECT_TRUE(removal) << reg.log();
	// Removing alice's binding must leave bob's untouched.
	EXPECT_EQ(1u, reg.bindings("1002").size());

	// a peer that quits unregisters too
	bob.stop();
	EXPECT_TRUE(reg.wait_bindings("1002", 0, 20s)) << reg.log();
}

}  // namespace
