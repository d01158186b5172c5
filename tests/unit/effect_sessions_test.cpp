// The audio bridge's module, track sessions, and its source and player:
// driven directly through the module record and the registered
// "effect" source and player, as the engine would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/engine_compat.h"
#include "modules/effect/effect_int.h"

namespace {

// ----------------------------------------------------------- log capture

std::mutex g_log_mu;
// Holds each line handed to log_handler, with its level, in arrival order. It is guarded by
// g_log_mu because lines can come from the helper threads below as well as from the test's own
// thread.
std::vector<std::pair<uint32_t, std::string>> g_log;

// Copies msg into a std::string, so the text outlives the call that logged it.
void log_handler(uint32_t level, const char *msg)
{
	std::lock_guard<std::mutex> lk(g_log_mu);
	g_log.emplace_back(level, msg);
}

// Registered in SetUp and unregistered in TearDown, so only lines logged while the module is
// loaded reach g_log.
struct log g_logh = {LE_INIT, log_handler};

// Matches the whole line, trailing newline included, and its level. For example, "effect: max.
// sessions (10) reached\n" at LEVEL_WARN counts once per warning of that exact text.
int count_lines(const std::string &line, uint32_t level)
{
	std::lock_guard<std::mutex> lk(g_log_mu);
	int n = 0;
	for (auto &e : g_log)
		if (e.second == line && e.first == level)
			++n;
	return n;
}

// Ignores the level. A logged line shorter than the prefix compares unequal and is not counted.
// With "effect:" this checks that the bridge logged nothing at all.
int count_prefix(const std::string &prefix)
{
	std::lock_guard<std::mutex> lk(g_log_mu);
	int n = 0;
	for (auto &e : g_log)
		if (e.second.compare(0, prefix.size(), prefix) == 0)
			++n;
	return n;
}

void clear_log()
{
	std::lock_guard<std::mutex> lk(g_log_mu);
	g_log.clear();
}

// ------------------------------------------------------------- handlers

void test_wh(struct auframe *, void *) {}
// The handlers do nothing; tests compare their addresses with the handler pointers stored in the
// player and source states.
void test_rh(struct auframe *, void *) {}

// Reads the attached and busy words with sequential consistency, because the same words are
// written by the audio steps on other threads.
int32_t load32(const std::atomic<int32_t> *p)
{
	return p->load(std::memory_order_seq_cst);
}

// Sessions number tracks from 1 while effect_audiov is indexed from 0, so track 1 maps to
// effect_audiov[0].
struct effect_audio &audio_of(const effect_session *s)
{
	return effect_audiov[s->track - 1];
}

// A call pointer is only compared with NULL by the bridge.
struct call *fake_call(int i)
{
	// Holds one byte per track plus index 0, so fake_call(t) gives a distinct non-null pointer for
	// each track from 1 to kTracks. The byte itself is never read.
	static char calls[corvena::kTracks + 1];
	return reinterpret_cast<struct call *>(&calls[i]);
}

class EffectModule : public ::testing::Test {
protected:
	void SetUp() override
	{
		// libre_init runs first because module init and log registration depend on it. The handler
		// is registered before init so that lines logged during init are captured, and clear_log
		// then drops them so that each test counts only its own lines.
		ASSERT_EQ(0, libre_init());
		log_enable_stdout(false);
		log_register_handler(&g_logh);
		ASSERT_EQ(0, exports_effect.init());
		clear_log();
	}

	void TearDown() override
	{
		// Undoes SetUp in reverse order. The module closes while the handler is still registered,
		// so the ten destruct lines are captured.
		exports_effect.close();
		log_unregister_handler(&g_logh);
		libre_close();
	}

	// Walks the session list in list order. The init test checks that this order is track order,
	// which is what lets session(t) take element t-1; .at throws if t is out of range.
	static std::vector<effect_session *> sessions()
	{
		std::vector<effect_session *> v;
		struct le *le;
		LIST_FOREACH (effect_session_list(), le)
			v.push_back(static_cast<effect_session *>(le->data));
		return v;
	}

	static effect_session *session(uint32_t track)
	{
		return sessions().at(track - 1);
	}

	// The drivers are looked up by name on each call, so these return null once close has
	// unregistered them.
	static const struct auplay *player_driver()
	{
		return auplay_find(baresip_auplayl(), "effect");
	}
	static const struct ausrc *source_driver()
	{
		return ausrc_find(baresip_ausrcl(), "effect");
	}

	// The defaults, 48000 Hz stereo S16LE, are the format the bridge accepts. The
	// value-initialised struct leaves every other field at zero.
	static auplay_prm play_prm(uint32_t srate = 48000, uint8_t ch = 2,
				   int fmt = AUFMT_S16LE)
	{
		auplay_prm p{};
		p.srate = srate;
		p.ch = ch;
		p.ptime = 20;
		p.fmt = fmt;
		return p;
	}
	static ausrc_prm src_prm(uint32_t srate = 48000, uint8_t ch = 2,
				 int fmt = AUFMT_S16LE)
	{
		ausrc_prm p{};
		p.srate = srate;
		p.ch = ch;
		p.ptime = 20;
		p.fmt = fmt;
		return p;
	}

	// Returns -1 when no driver is registered, which no test expects, keeping it apart from the
	// EINVAL and ENOTSUP codes the driver itself returns.
	static int alloc_player(auplay_st **st, const char *device,
				auplay_prm prm = play_prm(),
				void *arg = nullptr)
	{
		const struct auplay *ap = player_driver();
		if (!ap)
			return -1;
		return ap->alloch(st, ap, &prm, device, test_wh, arg);
	}
	static int alloc_source(ausrc_st **st, const char *device,
				ausrc_prm prm = src_prm(), void *arg = nullptr)
	{
		const struct ausrc *as = source_driver();
		if (!as)
			return -1;
		// The source's alloch takes one argument more than the player's, and it is passed as
		// nullptr here.
		return as->alloch(st, as, &prm, device, test_rh, nullptr, arg);
	}

	// Takes all ten tracks and binds a call to the given ones.
	static void own_all_and_bind(std::initializer_list<uint32_t> tracks)
	{
		// With all ten sessions taken there is no free one left. An unnumbered device name can
		// then only land on a track given a call below, and on no other.
		for (uint32_t i = 0; i < corvena::kTracks; ++i)
			ASSERT_NE(nullptr, effect_session_alloc());
		for (uint32_t t : tracks)
			session(t)->call = fake_call(t);
		clear_log();
	}
};

// ---------------------------------------------------------------- module

extern "C" const struct mod_export *mod_table[];

// The table ends at a null entry. Counting instead of stopping at the first hit shows the record
// is listed exactly once.
TEST(EffectRecord, IsListedInTheStaticModuleTable)
{
	int found = 0;
	for (const struct mod_export *const *m = mod_table; *m; ++m)
		if (*m == &exports_effect)
			++found;
	EXPECT_EQ(1, found);
}

TEST_F(EffectModule, InitRegistersBothDriversAndMakesTenFreeSessions)
{
	EXPECT_STREQ("effect", exports_effect.name);
	EXPECT_STREQ("sound", exports_effect.type);
	EXPECT_NE(nullptr, player_driver());
	EXPECT_NE(nullptr, source_driver());

	auto v = sessions();
	ASSERT_EQ(10u, v.size());
	for (uint32_t i = 0; i < v.size(); ++i) {
		SCOPED_TRACE(i);
		effect_session *s = v[i];
		EXPECT_EQ(i + 1, s->track);
		EXPECT_EQ(s, s->le.data);
		EXPECT_EQ(-1, s->ch);
		EXPECT_EQ(nullptr, s->src);
		EXPECT_EQ(nullptr, s->play);
		EXPECT_FALSE(s->src_active);
		EXPECT_FALSE(s->play_active);
		EXPECT_EQ(nullptr, s->call);
		EXPECT_EQ(ChannelMix::kStereo, s->chmix);
		EXPECT_EQ(nullptr, s->state);
		EXPECT_EQ(1.0, s->volume);
		EXPECT_FALSE(s->bypass);
	}
}

TEST_F(EffectModule, CloseDropsRegistrationsAndSessionsAndReinitZeroesAudio)
{
	// Filling the blocks with 0x5a lets the test tell that close leaves them as they are and that
	// init zeroes them.
	memset(static_cast<void *>(effect_audiov), 0x5a, sizeof(effect_audiov));

	exports_effect.close();
	EXPECT_EQ(nullptr, player_driver());
	EXPECT_EQ(nullptr, source_driver());
	EXPECT_EQ(0u, list_count(effect_session_list()));
	// One destruct line per session, so all ten are gone.
	EXPECT_EQ(10, count_lines("effect: destruct session\n", LEVEL_INFO));

	// close leaves the audio blocks alone
	EXPECT_EQ(0x5a, reinterpret_cast<unsigned char *>(effect_audiov)[0]);

	ASSERT_EQ(0, exports_effect.init());
	EXPECT_EQ(10u, list_count(effect_session_list()));
	const unsigned char *p =
		reinterpret_cast<const unsigned char *>(effect_audiov);
	size_t nonzero = 0;
	for (size_t i = 0; i < sizeof(effect_audiov); ++i)
		nonzero += p[i] != 0;
	EXPECT_EQ(0u, nonzero);

	// a take after the restart starts from track 1 again
	effect_session *s = effect_session_alloc();
	ASSERT_NE(nullptr, s);
	EXPECT_EQ(1u, s->track);
}

// -------------------------------------------------------- take / release

TEST_F(EffectModule, ElevenTakesGetTracksOneToTenThenNullWithOneWarning)
{
	// Takes get tracks in order and channel 2*(t-1): track 1 gets 0, track 3 gets 4, track 10 gets
	// 18.
	for (uint32_t t = 1; t <= 10; ++t) {
		effect_session *s = effect_session_alloc();
		ASSERT_NE(nullptr, s) << t;
		EXPECT_EQ(t, s->track);
		EXPECT_EQ(2 * (int)(t - 1), s->ch);
	}
	EXPECT_EQ(0, count_prefix("effect: max. sessions"));

	// Only the failing eleventh take logs, once.
	EXPECT_EQ(nullptr, effect_session_alloc());
	EXPECT_EQ(1, count_lines("effect: max. sessions (10) reached\n",
				 LEVEL_WARN));
	EXPECT_EQ(1, count_prefix("effect: max. sessions"));
}

TEST_F(EffectModule, ReleaseFreesTheTrackForTheNextTakeAndCountsOwners)
{
	std::vector<effect_session *> owned;
	for (int i = 0; i < 5; ++i)
		owned.push_back(effect_session_alloc());

	effect_session *third = owned[2];
	ASSERT_EQ(3u, third->track);
	// The return value is the number of owners left: 5 taken minus this one gives 4.
	EXPECT_EQ(4, effect_session_stop(third));
	EXPECT_EQ(-1, third->ch);
	EXPECT_EQ(1, count_lines("effect: debug session_stop count: 4\n",
				 LEVEL_INFO));

	effect_session *again = effect_session_alloc();
	ASSERT_NE(nullptr, again);
	// The freed track is reused before any higher free track, so the next take gets track 3 back
	// rather than track 6.
	EXPECT_EQ(third, again);
	EXPECT_EQ(4, again->ch);

	effect_session *sixth = effect_session_alloc();
	ASSERT_NE(nullptr, sixth);
	EXPECT_EQ(6u, sixth->track);

	// releasing everyone: the last release reports 0
	owned[2] = again;
	owned.push_back(sixth);
	// The six owners are released in turn and the counts run 5, 4, 3, 2, 1, 0.
	int expect = 5;
	for (effect_session *s : owned)
		EXPECT_EQ(expect--, effect_session_stop(s));
	for (effect_session *s : sessions())
		EXPECT_EQ(-1, s->ch);
}

TEST_F(EffectModule, ReleaseOfNullReturnsTenAndLogsNothing)
{
	effect_session *s = effect_session_alloc();
	ASSERT_NE(nullptr, s);
	clear_log();
	// With one session owned this still returns 10 and logs nothing, and the owned session keeps
	// its channel.
	EXPECT_EQ(10, effect_session_stop(nullptr));
	EXPECT_EQ(0, count_prefix("effect:"));
	EXPECT_EQ(0, s->ch);
}

// The engine's thread lock exists while its loop runs: the loop on a
// thread of its own, woken every 10 ms by a timer so that it sees its end.
void loop_tick(void *arg)
{
	// The timer is its own argument, so each expiry re-arms the same timer 10 ms on.
	auto *t = static_cast<struct tmr *>(arg);
	tmr_start(t, 10, loop_tick, t);
}

// Take and release hold the engine's thread lock: while another thread
// holds it, they wait.
TEST_F(EffectModule, TakeAndReleaseWaitForTheEngineThreadLock)
{
	struct tmr tick;
	tmr_init(&tick);
	std::atomic<bool> ticked{false};
	struct tmr first;
	tmr_init(&first);
	tmr_start(&tick, 10, loop_tick, &tick);
	// The zero-delay timer fires from inside re_main. Waiting for ticked below ensures the loop
	// runs, and so the thread lock exists, before any holder thread calls re_thread_enter.
	tmr_start(
		&first, 0,
		[](void *arg) {
			*static_cast<std::atomic<bool> *>(arg) = true;
		},
		&ticked);
	std::thread loop([] { (void)re_main(nullptr); });
	while (!ticked)
		std::this_thread::yield();

	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE(round == 0 ? "take" : "release");
		std::atomic<bool> locked{false}, released{false};
		// The holder keeps the lock for 100 ms and sets released just before leaving. If take or
		// release returns while released is still false, it did not wait for the lock.
		std::thread holder([&] {
			re_thread_enter();
			locked = true;
			std::this_thread::sleep_for(
				std::chrono::milliseconds(100));
			released = true;
			re_thread_leave();
		});
		while (!locked)
			std::this_thread::yield();

		if (round == 0) {
			EXPECT_NE(nullptr, effect_session_alloc());
		} else {
			// Releases the session taken in round 0, the only owner, so the count left is 0.
			EXPECT_EQ(0, effect_session_stop(session(1)));
		}
		EXPECT_TRUE(released.load());
		holder.join();
	}

	re_cancel();  // seen by the loop at its next tick
	loop.join();
	// The tick timer is cancelled only after the loop thread has ended.
	tmr_cancel(&tick);
}

TEST_F(EffectModule, BypassReachesAllSessionsOwnedOrNot)
{
	effect_session *owned = effect_session_alloc();
	// Bypass is set on all ten sessions, taken or free, and later takes and releases keep the
	// value.
	effect_set_bypass(true);
	for (effect_session *s : sessions())
		EXPECT_TRUE(s->bypass) << s->track;

	// take and release leave it alone
	effect_session *later = effect_session_alloc();
	ASSERT_NE(nullptr, later);
	EXPECT_TRUE(later->bypass);
	effect_session_stop(owned);
	EXPECT_TRUE(owned->bypass);

	effect_set_bypass(false);
	for (effect_session *s : sessions())
		EXPECT_FALSE(s->bypass) << s->track;
}

// ------------------------------------------------------- device matching

struct DeviceCase {
	const char *name;
	const char *device;
	uint32_t track;        // 0: no session (EINVAL)
	const char *warn_num;  // number in the warning, nullptr: no line
};

// Tracks 1 to 10 owned; calls on tracks 2, 3 and 7 (and on 9, whose
// owner left).
const DeviceCase kDevices[] = {
	{"three", "3", 3, nullptr},
	{"leading_zeros", "007", 7, nullptr},
	{"zero", "0", 2, nullptr},
	{"empty", "", 2, nullptr},
	{"letters", "abc", 2, nullptr},
	{"null", nullptr, 2, nullptr},
	{"digits_then_letter", "3a", 2, nullptr},
	{"space_then_digits", " 3", 2, nullptr},
	{"negative", "-3", 2, nullptr},
	{"eleven", "11", 0, "11"},
	{"owned_without_call", "4", 0, "4"},
	{"call_without_owner", "9", 0, "9"},
	{"beyond_32_bits", "4294967299", 0, "4294967295"},
};

// Runs every device case against both the player and the source driver.
class DeviceMatch
    : public EffectModule,
      public ::testing::WithParamInterface<std::tuple<DeviceCase, bool>> {};

// The cases show the rule. A plain positive decimal selects that track only, leading zeros
// allowed. Any other name, including zero, empty, null, "3a", " 3" and "-3", takes the first track
// that has an owner, a call and no player or source in that direction: track 2 here. A number with
// no usable session fails with a warning, and a value beyond 32 bits shows as 4294967295.
TEST_P(DeviceMatch, NameSelectsTheSession)
{
	const DeviceCase &c = std::get<0>(GetParam());
	const bool play = std::get<1>(GetParam());
	own_all_and_bind({2, 3, 7, 9});
	// Releasing track 9 leaves it with a call but no owner, the call_without_owner case.
	effect_session_stop(session(9));
	clear_log();

	void *st = nullptr;
	int err = play ? alloc_player(reinterpret_cast<auplay_st **>(&st),
				      c.device) :
			 alloc_source(reinterpret_cast<ausrc_st **>(&st),
				      c.device);

	if (c.track) {
		ASSERT_EQ(0, err);
		ASSERT_NE(nullptr, st);
		effect_session *s = session(c.track);
		if (play) {
			EXPECT_EQ(st, s->play);
			EXPECT_TRUE(s->play_active);
			// Only the attached word of the direction opened is set; the other stays 0.
			EXPECT_EQ(1, load32(&audio_of(s).play_attached));
			EXPECT_EQ(0, load32(&audio_of(s).src_attached));
		} else {
			EXPECT_EQ(st, s->src);
			EXPECT_TRUE(s->src_active);
			EXPECT_EQ(1, load32(&audio_of(s).src_attached));
			EXPECT_EQ(0, load32(&audio_of(s).play_attached));
		}
		// no other session was touched
		for (effect_session *o : sessions()) {
			if (o == s)
				continue;
			EXPECT_FALSE(o->play_active || o->src_active)
				<< o->track;
		}
		mem_deref(st);
	} else {
		EXPECT_EQ(EINVAL, err);
		EXPECT_EQ(nullptr, st);
		for (effect_session *o : sessions())
			EXPECT_FALSE(o->play_active || o->src_active);
	}

	if (c.warn_num) {
		std::string line =
			std::string("effect: no session for track ") +
			c.warn_num + (play ? " (play)\n" : " (src)\n");
		EXPECT_EQ(1, count_lines(line, LEVEL_WARN));
	}
	// Apart from the one warning, if any, the bridge logs nothing.
	EXPECT_EQ(c.warn_num ? 1 : 0, count_prefix("effect:"));
}

INSTANTIATE_TEST_SUITE_P(
	Names, DeviceMatch,
	::testing::Combine(::testing::ValuesIn(kDevices), ::testing::Bool()),
	[](const auto &info) {
		return std::string(std::get<0>(info.param).name) +
		       (std::get<1>(info.param) ? "_player" : "_source");
	});

TEST_F(EffectModule, NoFreeSessionForAnUnnumberedNameFailsSilently)
{
	// With every track owned but no call anywhere, unnumbered names fail with EINVAL and, unlike
	// numbered ones, log no warning.
	own_all_and_bind({});  // owned, but no calls
	for (const char *dev : {"", "0", "abc"}) {
		auplay_st *p = nullptr;
		ausrc_st *s = nullptr;
		EXPECT_EQ(EINVAL, alloc_player(&p, dev));
		EXPECT_EQ(EINVAL, alloc_source(&s, dev));
	}
	EXPECT_EQ(0, count_prefix("effect:"));

	// with no owner at all, a call pointer alone does not make a session
	// usable
	for (effect_session *s : sessions())
		effect_session_stop(s);
	// Every owner has been released, so track 1 has a call but no owner and is still refused.
	session(1)->call = fake_call(1);
	clear_log();
	auplay_st *p = nullptr;
	EXPECT_EQ(EINVAL, alloc_player(&p, nullptr));
	EXPECT_EQ(0, count_prefix("effect:"));
}

TEST_F(EffectModule, SecondPlayerForAnAttachedTrackIsRefused)
{
	own_all_and_bind({3, 5});
	auplay_st *first = nullptr;
	ASSERT_EQ(0, alloc_player(&first, "3"));

	auplay_st *second = nullptr;
	// A numbered name for a track that already has a player gets the same warning as a track with
	// no session.
	EXPECT_EQ(EINVAL, alloc_player(&second, "3"));
	EXPECT_EQ(nullptr, second);
	EXPECT_EQ(1, count_lines("effect: no session for track 3 (play)\n",
				 LEVEL_WARN));
	EXPECT_EQ(first, session(3)->play);

	// an unnumbered name skips the track that has its player
	auplay_st *any = nullptr;
	// The unnumbered name passes over track 3, which has its player, and lands on track 5.
	ASSERT_EQ(0, alloc_player(&any, ""));
	EXPECT_EQ(any, session(5)->play);

	// and a source still attaches to track 3
	ausrc_st *src = nullptr;
	ASSERT_EQ(0, alloc_source(&src, "3"));
	EXPECT_EQ(src, session(3)->src);

	mem_deref(any);
	mem_deref(src);
	mem_deref(first);
}

TEST_F(EffectModule, SourceAndPlayerOfOneCallAttachIndependently)
{
	own_all_and_bind({4});
	effect_session *s = session(4);
	effect_audio &a = audio_of(s);
	int parg = 1, sarg = 2;

	auplay_st *play = nullptr;
	ausrc_st *src = nullptr;
	// Explicit stereo 48000 Hz parameters, checked below as copied into each state along with
	// driver, handler, arg and session.
	auplay_prm pp = play_prm(48000, 2);
	ausrc_prm sp = src_prm(48000, 2);
	ASSERT_EQ(0, alloc_player(&play, "4", pp, &parg));
	ASSERT_EQ(0, alloc_source(&src, "4", sp, &sarg));

	EXPECT_EQ(play, s->play);
	EXPECT_EQ(src, s->src);
	EXPECT_EQ(s, play->sess);
	EXPECT_EQ(s, src->sess);
	EXPECT_EQ(player_driver(), play->ap);
	EXPECT_EQ(source_driver(), src->as);
	EXPECT_EQ(&test_wh, play->wh);
	EXPECT_EQ(&test_rh, src->rh);
	EXPECT_EQ(&parg, play->arg);
	EXPECT_EQ(&sarg, src->arg);
	EXPECT_EQ(48000u, play->prm.srate);
	EXPECT_EQ(2, play->prm.ch);
	EXPECT_EQ(20u, play->prm.ptime);
	EXPECT_EQ(48000u, src->prm.srate);
	EXPECT_EQ(2, src->prm.ch);
	EXPECT_EQ(20u, src->prm.ptime);
	EXPECT_EQ(AUFMT_S16LE, src->prm.fmt);
	EXPECT_EQ(0u, src->nframes);
	EXPECT_EQ(1, load32(&a.play_attached));
	EXPECT_EQ(1, load32(&a.src_attached));

	// The player's destructor clears only the player side: s->play, play_active and play_attached.
	// The source side stays set.
	mem_deref(play);
	EXPECT_EQ(nullptr, s->play);
	EXPECT_FALSE(s->play_active);
	EXPECT_EQ(0, load32(&a.play_attached));
	EXPECT_EQ(src, s->src);
	EXPECT_TRUE(s->src_active);
	EXPECT_EQ(1, load32(&a.src_attached));

	// a new player for the same call attaches again
	ASSERT_EQ(0, alloc_player(&play, "4"));
	EXPECT_EQ(play, s->play);

	mem_deref(src);
	EXPECT_EQ(nullptr, s->src);
	EXPECT_FALSE(s->src_active);
	EXPECT_EQ(0, load32(&a.src_attached));
	EXPECT_EQ(1, load32(&a.play_attached));
	mem_deref(play);
	EXPECT_EQ(0, count_prefix("effect:"));
}

// ----------------------------------------------------------------- formats

struct FormatCase {
	const char *name;
	uint32_t srate;
	uint8_t ch;
	int fmt;
	int err;
	const char *text;  // format/rate/channels in the warning
};

const FormatCase kFormats[] = {
	{"s16_48000_stereo", 48000, 2, AUFMT_S16LE, 0, nullptr},
	{"s16_44100_stereo", 44100, 2, AUFMT_S16LE, 0, nullptr},
	{"s16_8000_stereo", 8000, 2, AUFMT_S16LE, 0, nullptr},
	{"mono", 48000, 1, AUFMT_S16LE, ENOTSUP, "S16LE/48000/1"},
	{"six_channels", 48000, 6, AUFMT_S16LE, ENOTSUP, "S16LE/48000/6"},
	{"float", 48000, 2, AUFMT_FLOAT, ENOTSUP, "FLOAT/48000/2"},
	{"s24", 48000, 2, AUFMT_S24_3LE, ENOTSUP, "S24_3LE/48000/2"},
	{"pcmu", 16000, 2, AUFMT_PCMU, ENOTSUP, "PCMU/16000/2"},
	{"rate_zero", 0, 2, AUFMT_S16LE, ENOTSUP, "S16LE/0/2"},
};

class Formats
    : public EffectModule,
      public ::testing::WithParamInterface<std::tuple<FormatCase, bool>> {};

// Only two-channel S16LE with a non-zero rate is accepted. Anything else gives ENOTSUP and one
// warning naming player or source and the format, rate and channels, such as "S16LE/48000/1" for
// mono.
TEST_P(Formats, OnlyTwoChannelS16AtAnyNonZeroRate)
{
	const FormatCase &c = std::get<0>(GetParam());
	const bool play = std::get<1>(GetParam());
	own_all_and_bind({1});
	effect_session *s = session(1);

	void *st = nullptr;
	int err = play ? alloc_player(reinterpret_cast<auplay_st **>(&st), "1",
				      play_prm(c.srate, c.ch, c.fmt)) :
			 alloc_source(reinterpret_cast<ausrc_st **>(&st), "1",
				      src_prm(c.srate, c.ch, c.fmt));
	EXPECT_EQ(c.err, err);
	if (c.text) {
		std::string line = std::string("effect: unsupported ") +
				   (play ? "player" : "source") + " format " +
				   c.text + "\n";
		EXPECT_EQ(1, count_lines(line, LEVEL_WARN));
		EXPECT_EQ(nullptr, st);
		EXPECT_FALSE(s->play_active || s->src_active);
		// The OR of the two words is zero only when neither direction was marked attached.
		EXPECT_EQ(0, load32(&audio_of(s).play_attached) |
				     load32(&audio_of(s).src_attached));
	} else {
		ASSERT_NE(nullptr, st);
		EXPECT_TRUE(play ? s->play_active : s->src_active);
		mem_deref(st);
	}
	EXPECT_EQ(c.text ? 1 : 0, count_prefix("effect:"));
}

INSTANTIATE_TEST_SUITE_P(
	Prm, Formats,
	::testing::Combine(::testing::ValuesIn(kFormats), ::testing::Bool()),
	[](const auto &info) {
		return std::string(std::get<0>(info.param).name) +
		       (std::get<1>(info.param) ? "_player" : "_source");
	});

TEST_F(EffectModule, MissingArgumentsGiveEinvalWithoutLog)
{
	own_all_and_bind({1});
	const struct auplay *ap = player_driver();
	const struct ausrc *as = source_driver();
	auplay_prm pp = play_prm();
	ausrc_prm sp = src_prm();
	auplay_st *p = nullptr;
	ausrc_st *s = nullptr;

	// Each null among the state pointer, the driver and the parameters gives EINVAL on its own,
	// even with device "1", which would otherwise be valid.
	EXPECT_EQ(EINVAL, ap->alloch(nullptr, ap, &pp, "1", test_wh, nullptr));
	EXPECT_EQ(EINVAL, ap->alloch(&p, nullptr, &pp, "1", test_wh, nullptr));
	EXPECT_EQ(EINVAL, ap->alloch(&p, ap, nullptr, "1", test_wh, nullptr));
	EXPECT_EQ(EINVAL,
		  as->alloch(nullptr, as, &sp, "1", test_rh, nullptr, nullptr));
	EXPECT_EQ(EINVAL,
		  as->alloch(&s, nullptr, &sp, "1", test_rh, nullptr, nullptr));
	EXPECT_EQ(EINVAL,
		  as->alloch(&s, as, nullptr, "1", test_rh, nullptr, nullptr));
	EXPECT_EQ(nullptr, p);
	EXPECT_EQ(nullptr, s);
	EXPECT_FALSE(session(1)->play_active || session(1)->src_active);
	EXPECT_EQ(0, count_prefix("effect:"));
}

// ------------------------------------------------------ detach handshake

// Stands in for an audio step: takes busy, checks the attached word, stays
// inside while hold() runs, then marks that it is done and clears busy.
class FakeStep {
public:
	// The step's thread sets busy, reads the attached word of its direction, then sets inside_.
	// The constructor waits for inside_, so when it returns busy is already held and saw_attached
	// is filled in.
	FakeStep(effect_audio &a, bool play, std::function<void()> hold) : a_(a)
	{
		th_ = std::thread([this, play, hold] {
			(void)a_.busy.exchange(1, std::memory_order_seq_cst);
			saw_attached_ = load32(play ? &a_.play_attached :
						      &a_.src_attached);
			inside_ = true;
			hold();
			done_ = true;
			// done_ is set before busy is cleared, so a destructor that returns after seeing busy
			// at 0 leaves done() true.
			a_.busy.store(0, std::memory_order_release);
		});
		while (!inside_)
			std::this_thread::yield();
	}
	FakeStep(effect_audio &a, bool play, int hold_ms)
	    : FakeStep(a, play, [hold_ms] {
		      std::this_thread::sleep_for(
			      std::chrono::milliseconds(hold_ms));
	      })
	{}
	// Joining makes each FakeStep scope last until its thread has ended.
	~FakeStep() { th_.join(); }
	bool done() const { return done_; }
	int saw_attached() const { return saw_attached_; }

private:
	effect_audio &a_;
	std::atomic<bool> inside_{false}, done_{false};
	// Holds -1 until the step's thread has read the attached word.
	std::atomic<int> saw_attached_{-1};
	std::thread th_;
};

TEST_F(EffectModule, DestructorsWaitForTheStepInsideTheRecord)
{
	own_all_and_bind({6});
	effect_session *s = session(6);
	effect_audio &a = audio_of(s);

	for (bool play : {true, false}) {
		SCOPED_TRACE(play ? "player" : "source");
		void *st = nullptr;
		ASSERT_EQ(
			0,
			play ? alloc_player(reinterpret_cast<auplay_st **>(&st),
					    "6") :
			       alloc_source(reinterpret_cast<ausrc_st **>(&st),
					    "6"));
		{
			FakeStep step(a, play, 150);
			EXPECT_EQ(1, step.saw_attached());
			// Runs while the step still holds busy, about 150 ms, so it must wait for the step to
			// leave.
			mem_deref(st);
			// the destructor returned only after the step left
			EXPECT_TRUE(step.done());
			EXPECT_EQ(0, load32(&a.busy));
		}
		EXPECT_EQ(0, load32(play ? &a.play_attached : &a.src_attached));
		EXPECT_FALSE(play ? s->play_active : s->src_active);
		EXPECT_EQ(nullptr, play ? static_cast<void *>(s->play) :
					  static_cast<void *>(s->src));
	}
	EXPECT_EQ(0, count_prefix("effect: audio thread still busy"));

	// one busy word serves both: a step inside the player's record holds up
	// the source's destructor too
	ausrc_st *src = nullptr;
	ASSERT_EQ(0, alloc_source(&src, "6"));
	{
		FakeStep step(a, true, 100);
		// With no player the play-side word reads 0. The busy word is still shared, so the
		// source's destructor waits for this step as well.
		EXPECT_EQ(0, step.saw_attached());  // no player: the step
						    // leaves it alone
		mem_deref(src);
		EXPECT_TRUE(step.done());
	}
}

// The destructor counts its waiting passes, not the clock, so the warning
// comes after a counted second, which on a busy machine takes longer. The
// step stays inside until the warning is there, then as long again, and
// the warning must still be there only once.
TEST_F(EffectModule, LongStepGivesOneWarningAfterACountedSecondAndTheWaitGoesOn)
{
	// The exact text, trailing newline included, of the bridge's one busy warning.
	const std::string warn = "effect: audio thread still busy after 1s\n";
	own_all_and_bind({2});
	auplay_st *play = nullptr;
	ASSERT_EQ(0, alloc_player(&play, "2"));
	bool warned_while_inside = false;
	{
		// The step waits inside for the warning, with a 120 s guard, and records whether exactly
		// one has been logged. It then sleeps as long again as it has already waited, so the
		// destructor keeps waiting well past the warning.
		FakeStep step(audio_of(session(2)), true, [&] {
			auto start = std::chrono::steady_clock::now();
			auto guard =
				start + std::chrono::seconds(
						120);  // against hangs only
			while (count_lines(warn, LEVEL_WARN) == 0 &&
			       std::chrono::steady_clock::now() < guard)
				std::this_thread::sleep_for(
					std::chrono::milliseconds(10));
			warned_while_inside =
				count_lines(warn, LEVEL_WARN) == 1;
			// Sleeps for the time already elapsed since start, so the whole hold is about twice
			// the wait for the warning.
			std::this_thread::sleep_for(
				std::chrono::steady_clock::now() - start);
		});
		mem_deref(play);
		EXPECT_TRUE(step.done());
	}
	EXPECT_TRUE(warned_while_inside);
	// Even after the longer wait, the warning appears only once and the bridge logs no other line.
	EXPECT_EQ(1, count_lines(warn, LEVEL_WARN));
	EXPECT_EQ(1, count_prefix("effect:"));
	EXPECT_FALSE(session(2)->play_active);
	EXPECT_EQ(nullptr, session(2)->play);
}

}  // namespace
