// Calls and accounts of the web control application against the engine's
// own objects, run in the test's thread with a SIP stack on 127.0.0.1 (no
// engine thread, no peers): the track records' free tests, lookups,
// channel mix, volume and calls-object entries; the STATS notice without
// calls; the dial error notice; the accounts' user agents, deletion,
// marks and the full store; and the provisioning reply's cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "modules/effect/effect.h"
#include "engine_log.h"
#include "core/base/mem_ref.h"
#include "testutil.h"
#include "modules/webapp/webapp.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_calls.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_tracks.h"
#include "modules/webapp/webapp_ws.h"

namespace {

std::string json(const struct odict *od)
{
	char buf[16384] = "";
	if (od)
		(void)re_snprintf(buf, sizeof buf, "%H", json_encode_odict, od);
	return buf;
}

char g_folder[512];  // the engine keeps the pointer

class WebappCalls : public ::testing::Test {
protected:
	testutil::TempDir home{"webapp-calls-unit"};
	testutil::EngineLog engine_log;

	void SetUp() override
	{
		snprintf(g_folder, sizeof g_folder, "%s", home.path().c_str());
		ASSERT_EQ(0, libre_init());
		log_enable_stdout(false);
		engine_log.start();
		conf_path_set(g_folder);
		// a SIP stack on this machine only; names are asked of a port
		// where nothing answers; registrations go to port 9 of
		// 127.0.0.1
		const std::string config =
			"sip_listen\t127.0.0.1:0\nnet_interface\t127.0.0."
			"1\ndns_server\t127.0.0.1:9\n"
			"audio_source\teffect\naudio_player\teffect\n";
		conf_config()->net.nsc = 0;
		ASSERT_EQ(0,
			  conf_configure_buf(reinterpret_cast<const uint8_t *>(
						     config.data()),
					     config.size()));
		ASSERT_EQ(0, config_parse_conf(conf_config(), conf_cur()));
		ASSERT_EQ(0, baresip_init(conf_config()));
		ASSERT_EQ(0, ua_init("webapp-calls-test", true, false, false));
		ASSERT_EQ(0, exports_effect.init());
		ASSERT_EQ(0, odict_alloc(&webapp_calls, 32));
	}

	void TearDown() override
	{
		if (HasFailure()) {
			for (const auto &s : engine_log.lines())
				fprintf(stderr, "LOG %s", s.c_str());
		}
		webapp_account_close();
		ua_stop_all(true);
		ua_close();
		webapp_calls =
			static_cast<struct odict *>(mem_deref(webapp_calls));
		(void)exports_effect.close();
		conf_close();
		baresip_close();
		engine_log.stop();
		libre_close();
	}

	struct effect_session *session(uint32_t track)
	{
		for (struct le *le = list_head(effect_session_list()); le;
		     le = le->next) {
			auto *s =
				static_cast<struct effect_session *>(le->data);
			if (s->track == track)
				return s;
		}
		return nullptr;
	}
	void own(uint32_t track)
	{
		effect_ch_store(session(track), int8_t(2 * (track - 1)));
	}

	size_t count_log(const std::string &line) const
	{
		return engine_log.count(line);
	}
	size_t count_log_part(const std::string &part) const
	{
		return engine_log.count_part(part);
	}

	// The accounts part started from this accounts.json (none when empty)
	void accounts_from(const std::string &text)
	{
		if (!text.empty()) {
			ASSERT_TRUE(testutil::write_file(home / "accounts.json",
							 text));
		}
		ASSERT_EQ(0, webapp_account_init());
		tmr_cancel(
			&webapp_account_tmr);  // the test makes the user agents
		ASSERT_NE(nullptr, webapp_accounts_get());
	}

	// "sip:..." addresses of the engine's user agents, in their order
	static std::vector<std::string> uas()
	{
		std::vector<std::string> v;
		for (struct le *le = list_head(uag_list()); le; le = le->next)
			v.push_back(account_aor(ua_account(
				static_cast<struct ua *>(le->data))));
		return v;
	}

	static void reply(const std::string &body)
	{
		Ref<struct mbuf> mb(mbuf_alloc(body.size() + 1));
		mbuf_write_mem(mb.get(),
			       reinterpret_cast<const uint8_t *>(body.data()),
			       body.size());
		mb->pos = 0;
		webapp_account_provisioning_reply(mb.get());
	}

	static void make_stored_uas()
	{
		struct odict *acc = webapp_accounts_get();
		for (struct le *le = list_head(&acc->lst); le; le = le->next) {
			auto *e = static_cast<struct odict_entry *>(le->data);
			if (odict_entry_type(e) == ODICT_OBJECT)
				webapp_account_ua_add(odict_entry_object(e));
		}
		// as at the end of the start's run
		webapp_account_start_done();
	}

	// The engine's loop in this thread until done() holds (asked every
	// 10 ms) or guard_ms have passed; false after the guard
	static bool run_loop_until(std::function<bool()> done,
				   uint64_t guard_ms = 30000)
	{
		LoopPoll poll{std::move(done), tmr_jiffies() + guard_ms};

		tmr_init(&poll.tmr);
		tmr_start(&poll.tmr, 0, LoopPoll::check, &poll);
		(void)re_main(nullptr);
		tmr_cancel(&poll.tmr);
		return poll.met;
	}

private:
	struct LoopPoll {
		std::function<bool()> done;
		uint64_t until;
		bool met = false;
		struct tmr tmr {};

		static void check(void *arg)
		{
			auto *p = static_cast<LoopPoll *>(arg);
			p->met = p->done();
			if (p->met || tmr_jiffies() >= p->until)
				re_cancel();
			else
				tmr_start(&p->tmr, 10, check, p);
		}
	};
};

// ------------------------------------------------------------- tracks

TEST_F(WebappCalls, FreeTracksAndLookups)
{
	EXPECT_FALSE(webapp_sessions_available());
	EXPECT_FALSE(webapp_session_track_free(0));
	own(1);
	own(3);
	EXPECT_TRUE(webapp_sessions_available());
	EXPECT_TRUE(webapp_session_track_free(0));
	EXPECT_TRUE(webapp_session_track_free(1));
	EXPECT_FALSE(webapp_session_track_free(2));
	EXPECT_TRUE(webapp_session_track_free(3));
	EXPECT_FALSE(webapp_session_track_free(11));
	EXPECT_FALSE(webapp_session_track_free(4294967295u));
	for (const char *t : {"1", "3", "01", " 3", "3 ", "x", "0", "11", ""})
		EXPECT_EQ(nullptr, webapp_session_call(t)) << t;
	EXPECT_EQ(nullptr, webapp_session_call(nullptr));

	// hang-ups without anything to hang up
	EXPECT_EQ(EINVAL, webapp_session_hangup(nullptr, nullptr));
	EXPECT_EQ(0, webapp_session_hangup("4", nullptr));
	EXPECT_EQ(0, webapp_session_hangup("x", nullptr));
	EXPECT_FALSE(webapp_sessions_hangup_active());
	EXPECT_EQ(0, webapp_session_update(nullptr, kCallOutgoing, 1));
}

TEST_F(WebappCalls, VolumeTextsAndEntriesInTheOrderOfTheirLastChange)
{
	own(1);
	own(3);
	struct Case {
		const char *text;
		double want;  // the volume afterwards
	};
	const std::vector<Case> cases = {
		{"0.5", 0.5},       {"letters", 0.0}, {"-1", -1.0},
		{" 1.25xyz", 1.25}, {"2.5", 2.5},     {"1e999", 2.5},
		{"-1e999", 2.5},    {"nan", 2.5},     {"inf", 2.5},
		{"1e18", 2.5},      {"1e17", 1e17},   {"0", 0.0},
	};
	for (const auto &c : cases) {
		webapp_session_volume_set("3", c.text);
		EXPECT_EQ(c.want, effect_volume_load(session(3))) << c.text;
	}
	// a refused text is logged; an unknown track or no text changes nothing
	EXPECT_EQ(5u,
		  count_log_part(
			  "webapp: volume of track 3 is not a finite number"));
	webapp_session_volume_set("7", "0.25");
	webapp_session_volume_set("1", nullptr);
	EXPECT_EQ(1.0, effect_volume_load(session(1)));

	// entries: 3 then 1; a change on 3 moves it behind 1
	list_flush(&webapp_calls->lst);
	hash_flush(webapp_calls->ht);
	webapp_session_volume_set("3", "0.5");
	webapp_session_volume_set("1", "0.75");
	EXPECT_EQ("{\"3\":{\"ch\":5,\"chmix\":\"Stereo\",\"volume\":0.500000,"
		  "\"track\":3},"
		  "\"1\":{\"ch\":1,\"chmix\":\"Stereo\",\"volume\":0.750000,"
		  "\"track\":1}}",
		  json(webapp_calls));
	webapp_session_chmix_next("3");
	EXPECT_EQ("{\"1\":{\"ch\":1,\"chmix\":\"Stereo\",\"volume\":0.750000,"
		  "\"track\":1},"
		  "\"3\":{\"ch\":5,\"chmix\":\"Mono "
		  "L\",\"volume\":0.500000,\"track\":3}}",
		  json(webapp_calls));
	webapp_session_chmix_next("3");
	EXPECT_EQ(ChannelMix::kRightOnBoth, effect_chmix_load(session(3)));
	webapp_session_chmix_next("3");
	EXPECT_EQ(ChannelMix::kStereo, effect_chmix_load(session(3)));
}

TEST_F(WebappCalls, StatsWithoutCalls)
{
	own(1);
	Ref<struct odict> stats;
	ASSERT_EQ(0, webapp_sessions_stats(stats.out()));
	std::string want = "{\"callback\":\"STATS\",\"tracks\":[";
	for (int t = 1; t <= 10; ++t) {
		want += "{\"track\":" + std::to_string(t) +
			",\"active\":false,\"call\":false,\"instance\":" +
			(t == 1 ? "true" : "false") +
			",\"ch\":" + (t == 1 ? "1" : "0") + "}";
		if (t < 10)
			want += ",";
	}
	want += "]}";
	EXPECT_EQ(want, json(stats.get()));
}

TEST_F(WebappCalls, DialErrorNotice)
{
	struct Case {
		const char *target;
		int err;
		std::string message;
	};
	const std::string inval = strerror(EINVAL);
	const std::vector<Case> cases = {
		{"123", EINVAL, "123: " + inval + " [22]"},
		{nullptr, EINVAL, ": " + inval + " [22]"},
		{"sip:\"q\"", ENOMEM,
		 "sip:\"q\": " + std::string(strerror(ENOMEM)) + " [12]"},
		{"a\xff", EINVAL, "a\xEF\xBF\xBD: " + inval + " [22]"},
	};
	for (const auto &c : cases) {
		Ref<struct odict> n;
		ASSERT_EQ(0, webapp_session_error_notice(n.out(), c.target,
							 c.err));
		EXPECT_STREQ("CLOSED", odict_string(n.get(), "callback"));
		EXPECT_EQ(c.message, odict_string(n.get(), "message"));
	}
	// at most 255 bytes, never cut inside a character
	const std::string longest = std::string(254, 'a') + "\xE2\x82\xAC";
	Ref<struct odict> n;
	ASSERT_EQ(0, webapp_session_error_notice(n.out(), longest.c_str(),
						 EINVAL));
	EXPECT_EQ(std::string(254, 'a'), odict_string(n.get(), "message"));
	Ref<struct odict> m;
	ASSERT_EQ(0, webapp_session_error_notice(
			     m.out(), std::string(400, 'b').c_str(), EINVAL));
	EXPECT_EQ(std::string(255, 'b'), odict_string(m.get(), "message"));
}

// ----------------------------------------------------------- accounts

TEST_F(WebappCalls, UserAgentsFromRecords)
{
	accounts_from("{\"0\":{\"user\":\"a\",\"password\":\"pw\",\"domain\":"
		      "\"127.0.0.1:9\",\"regint\":\"0\",\"status\":\"x\"},"
		      "\"1\":{\"user\":\"b\",\"domain\":\"127.0.0.1:9\","
		      "\"transport\":\"tcpx\",\"quick\":\"regint=0\","
		      "\"regint\":\"0\"},"
		      "\"2\":{\"user\":7,\"domain\":\"127.0.0.1:9\",\"regint\":"
		      "\"0\"},"
		      "\"3\":\"not a record\"}");
	make_stored_uas();
	// a record whose user is not text gets an empty user
	EXPECT_EQ((std::vector<std::string>{
			  "sip:a@127.0.0.1:9", "sip:b@127.0.0.1:9",
			  "sip:quick-b@127.0.0.1:9", "sip:127.0.0.1:9"}),
		  uas());
	EXPECT_EQ(0u, account_regint(
			      ua_account(uag_find_aor("sip:a@127.0.0.1:9"))));
	// the quick user agent is logged without its password
	EXPECT_EQ(1u, count_log("register quick "
				"<sip:quick-b@127.0.0.1:9;transport=tcp>;"
				"regint=0;rtcp_mux=yes\n"));
	// the current user agent: the oldest, unless chosen
	EXPECT_EQ(uag_find_aor("sip:a@127.0.0.1:9"), webapp_account_current());
	webapp_account_current_set(uag_find_aor("sip:b@127.0.0.1:9"));
	webapp_account_current_mark();
	EXPECT_NE(std::string::npos,
		  json(webapp_accounts_get())
			  .find("\"transport\":\"tcpx\",\"quick\":\"regint=0\","
				"\"regint\":\"0\",\"current\":true}"));
	// an account string the engine cannot read (the engine's own error
	// would quote it whole) is refused without the password in the log
	Ref<struct odict> bad;
	const std::string badtext =
		"{\"user\":\">\",\"password\":\"sekrit\",\"domain\":\"x\"}";
	ASSERT_EQ(0, webapp_json_decode(bad.out(), badtext.data(),
					badtext.size()));
	webapp_account_ua_add(bad.get());
	EXPECT_EQ(1u,
		  count_log_part("webapp/account: ua_alloc failed for >@x ("));
	EXPECT_EQ(0u, count_log_part("sekrit"));
}

TEST_F(WebappCalls, DeletingStatusAndCurrentMarks)
{
	accounts_from("{\"0\":{\"user\":\"a\",\"domain\":\"127.0.0.1:9\","
		      "\"regint\":\"0\"},"
		      "\"1\":{\"user\":\"a\",\"domain\":\"127.0.0.1:9\","
		      "\"regint\":\"0\"},"
		      "\"2\":{\"user\":\"b\",\"domain\":\"x.invalid\","
		      "\"regint\":\"0\"},"
		      "\"3\":{\"user\":\"c\",\"domain\":\"x.invalid\","
		      "\"regint\":\"0\"},"
		      "\"4\":{\"domain\":\"x.invalid\"},"
		      "\"5\":{\"user\":\"" +
		      std::string(60, 'u') + "\",\"domain\":\"" +
		      std::string(49, 'd') + "\",\"regint\":\"0\"}}");
	make_stored_uas();

	webapp_account_status("sip:a@127.0.0.1:9", true);
	const std::string marked = json(webapp_accounts_get());
	EXPECT_NE(std::string::npos,
		  marked.find("\"0\":{\"user\":\"a\",\"domain\":\"127.0.0.1:"
			      "9\",\"regint\":\"0\",\"status\":true}"));
	EXPECT_NE(std::string::npos,
		  marked.find("\"1\":{\"user\":\"a\",\"domain\":\"127.0.0.1:"
			      "9\",\"regint\":\"0\",\"status\":true}"));
	webapp_account_status(nullptr, true);
	// the long record's address does not fit: never marked
	const std::string longaor =
		"sip:" + std::string(49, 'u') + "@" + std::string(49, 'd');
	webapp_account_status(longaor.c_str(), true);
	EXPECT_EQ(std::string::npos,
		  json(webapp_accounts_get())
			  .find("\"regint\":\"0\",\"status\":true}}"));

	// user and domain: the first of two equal records only
	webapp_account_delete("a", "127.0.0.1:9");
	std::string now = json(webapp_accounts_get());
	EXPECT_EQ(std::string::npos, now.find("\"0\":"));
	EXPECT_NE(std::string::npos, now.find("\"1\":"));
	EXPECT_EQ(1u,
		  count_log("webapp/account: delete user sip:a@127.0.0.1:9\n"));
	// the domain alone: every record of it that names a user
	webapp_account_delete(nullptr, "x.invalid");
	now = json(webapp_accounts_get());
	EXPECT_EQ(std::string::npos, now.find("\"2\":"));
	EXPECT_EQ(std::string::npos, now.find("\"3\":"));
	EXPECT_NE(std::string::npos, now.find("\"4\":"));
	EXPECT_EQ(1u,
		  count_log("webapp/account: delete user sip:b@x.invalid\n"));
	EXPECT_EQ(1u,
		  count_log("webapp/account: delete user sip:c@x.invalid\n"));
	EXPECT_EQ(nullptr, uag_find_aor("sip:b@x.invalid"));
	// written after each removal
	EXPECT_EQ(now, testutil::read_file(home / "accounts.json"));

	// the deleted current user agent: the oldest remaining one is current
	webapp_account_current_set(uag_find_aor("sip:a@127.0.0.1:9"));
	webapp_account_delete("a", "127.0.0.1:9");
	EXPECT_EQ(nullptr, uag_find_aor("sip:a@127.0.0.1:9"));
	EXPECT_EQ(list_head(uag_list())->data, webapp_account_current());
}

TEST_F(WebappCalls, AFullStoreMakesNoUserAgent)
{
	std::string text = "{";
	for (int i = 0; i < 100; ++i)
		text += (i ? "," : "") + std::string("\"") + std::to_string(i) +
			"\":{\"user\":\"u" + std::to_string(i) +
			"\",\"domain\":\"127.0.0.1:9\",\"regint\":\"0\"}";
	accounts_from(text + "}");
	Ref<struct odict> rec;
	const std::string add = "{\"command\":\"addsip\",\"user\":\"new\","
				"\"domain\":\"127.0.0.1:9\",\"regint\":\"0\"}";
	ASSERT_EQ(0, webapp_json_decode(rec.out(), add.data(), add.size()));
	EXPECT_EQ(ENOSPC, webapp_account_add(rec.get()));
	EXPECT_EQ(nullptr, uag_find_aor("sip:new@127.0.0.1:9"));
	EXPECT_EQ(100u, odict_count(webapp_accounts_get(), false));
}

TEST_F(WebappCalls, PushesCarryNoPasswordAndAnEditKeepsTheStoredOne)
{
	accounts_from("{\"0\":{\"user\":\"a\",\"password\":\"pw-a\",\"domain\":"
		      "\"127.0.0.1:9\",\"regint\":\"0\",\"status\":true},"
		      "\"1\":\"not a record\"}");

	// the pages' copy: every member but "password", in its order
	Ref<struct odict> pub;
	ASSERT_EQ(0, webapp_accounts_public(pub.out()));
	EXPECT_EQ("{\"0\":{\"user\":\"a\",\"domain\":\"127.0.0.1:9\","
		  "\"regint\":\"0\",\"status\":true},\"1\":\"not a record\"}",
		  json(pub.get()));
	EXPECT_NE(std::string::npos,
		  json(webapp_accounts_get()).find("\"password\":\"pw-a\""));

	const auto command = [](const std::string &text) {
		Ref<struct odict> cmd;
		ASSERT_EQ(0, webapp_json_decode(cmd.out(), text.data(),
						text.size()));
		webapp_baresip_command(cmd.get());
	};
	// the page's edit marks its delete
	const auto del = [&](const std::string &user) {
		command("{\"command\":\"deletesip\",\"user\":\"" + user +
			"\",\"domain\":\"127.0.0.1:9\",\"edit\":true}");
	};
	const auto add = [&](const std::string &user,
			     const std::string &password_member) {
		command("{\"command\":\"addsip\",\"user\":\"" + user +
			"\",\"domain\":\"127.0.0.1:9\",\"regint\":\"0\"" +
			password_member + "}");
	};
	// the stored "password" of user's record (the last one), "-" for none
	const auto stored = [](const std::string &user) {
		std::string pw = "-";
		struct odict *acc = webapp_accounts_get();
		for (struct le *le = list_head(&acc->lst); le; le = le->next) {
			auto *e = static_cast<struct odict_entry *>(le->data);
			const char *u =
				odict_entry_type(e) == ODICT_OBJECT ?
					odict_string(odict_entry_object(e),
						     "user") :
					nullptr;
			if (!u || user != u)
				continue;
			const char *p =
				odict_string(odict_entry_object(e), "password");
			pw = p ? p : "-";
		}
		return pw;
	};

	// the page's edit without a new password: the stored one stays
	del("a");
	add("a", "");
	EXPECT_EQ("pw-a", stored("a"));
	del("a");
	add("a", ",\"password\":\"\"");
	EXPECT_EQ("pw-a", stored("a"));
	// a new one replaces it
	del("a");
	add("a", ",\"password\":\"pw-new\"");
	EXPECT_EQ("pw-new", stored("a"));
	// the held password is for the next "addsip" only: another command
	// in between, or a second add, gets none
	del("a");
	command("{\"command\":\"uagcurrent\"}");
	add("a", "");
	EXPECT_EQ("-", stored("a"));
	add("b", ",\"password\":\"pw-b\"");
	del("b");
	add("b", "");
	add("c", "");
	EXPECT_EQ("pw-b", stored("b"));
	EXPECT_EQ("-", stored("c"));
	// and an add with no delete before it, or after a plain delete
	add("d", "");
	EXPECT_EQ("-", stored("d"));
	add("e", ",\"password\":\"pw-e\"");
	command("{\"command\":\"deletesip\",\"user\":\"e\","
		"\"domain\":\"127.0.0.1:9\"}");
	add("e", "");
	EXPECT_EQ("-", stored("e"));
	EXPECT_EQ(0u, count_log_part("pw-"));
}

// ------------------------------------------------------- provisioning

TEST_F(WebappCalls, ProvisioningRepliesThatAreIgnored)
{
	const std::string stored = "{\"0\":{\"user\":\"old\",\"domain\":\"sip."
				   "helvane.com\",\"regint\":\"0\"}}";
	const std::vector<std::string> bodies = {
		"no object here",
		"} {\"user\":\"svc\",\"domain\":\"127.0.0.1:9\"}",
		"{ oops }",
		"{\"user\":\"svc\",\"x\":{\"y\":1},\"domain\":\"127.0."
		"0.1:9\"}",  // nested: cut at its first "}"
		"{\"user\":\"svc\",\"domain\":\"127.0.0.1:9\",\"pad\":"
		"\"" + std::string(8200, 'p') +
			"\"}",
		"",
	};
	accounts_from(stored);
	for (const auto &b : bodies) {
		reply(b);
		EXPECT_EQ(stored, json(webapp_accounts_get()))
			<< b.substr(0, 60);
	}
	EXPECT_EQ(0u, count_log_part("add user"));
}

TEST_F(WebappCalls, ProvisioningReplacesServiceAccountsAndTheQuickUserAgent)
{
	accounts_from("{\"0\":{\"user\":\"old\",\"domain\":\"sip.helvane.com\","
		      "\"regint\":\"0\"},"
		      "\"1\":{\"user\":\"mine\",\"domain\":\"127.0.0.1:9\","
		      "\"regint\":\"0\"},"
		      "\"2\":{\"user\":\"older\",\"domain\":\"sip.helvane.com:"
		      "443\",\"regint\":\"0\"},"
		      "\"3\":{\"user\":\"web\",\"domain\":\"helvane.com\","
		      "\"regint\":\"0\"},"
		      "\"4\":{\"user\":\"svc\",\"domain\":\"sip.helvane.com\","
		      "\"regint\":\"0\",\"quick\":\"regint=0\"}}");
	make_stored_uas();
	ASSERT_NE(nullptr, uag_find_aor("sip:quick-svc@sip.helvane.com"));

	// text around the object does not matter; "update" false starts no
	// notice and is not stored
	reply("hello\n{\"user\":\"svc\",\"domain\":\"sip.helvane.com\","
	      "\"password\":\"pw\",\"regint\":\"0\","
	      "\"update\":\"false\"}\nbye");
	const std::string now = json(webapp_accounts_get());
	EXPECT_EQ("{\"1\":{\"user\":\"mine\",\"domain\":\"127.0.0.1:9\","
		  "\"regint\":\"0\"},"
		  "\"0\":{\"user\":\"svc\",\"domain\":\"sip.helvane.com\","
		  "\"password\":\"pw\",\"regint\":\"0\","
		  "\"current\":true}}",
		  now);
	// the old quick user agent and the replaced records' user agents are
	// gone
	EXPECT_EQ(nullptr, uag_find_aor("sip:quick-svc@sip.helvane.com"));
	EXPECT_EQ(nullptr, uag_find_aor("sip:old@sip.helvane.com"));
	EXPECT_EQ(nullptr, uag_find_aor("sip:web@helvane.com"));
	EXPECT_EQ((std::vector<std::string>{"sip:mine@127.0.0.1:9",
					    "sip:svc@sip.helvane.com"}),
		  uas());
	EXPECT_EQ(uag_find_aor("sip:svc@sip.helvane.com"),
		  webapp_account_current());
	EXPECT_EQ(uag_find_aor("sip:svc@sip.helvane.com"),
		  webapp_account_service_ua());
	// not in the engine's timer list (its tmr_isrunning still reports
	// the handler of a cancelled timer)
	EXPECT_EQ(nullptr, webapp_account_tmr.le.list);
	// the marks reach the file with its next write, not by themselves
	EXPECT_EQ("{\"1\":{\"user\":\"mine\",\"domain\":\"127.0.0.1:9\","
		  "\"regint\":\"0\"},"
		  "\"0\":{\"user\":\"svc\",\"domain\":\"sip.helvane.com\","
		  "\"password\":\"pw\",\"regint\":\"0\"}}",
		  testutil::read_file(home / "accounts.json"));

	// without "domain": the service accounts go, nothing comes; the oldest
	// user agent is current
	reply("{\"user\":\"nobody\"}");
	EXPECT_EQ("{\"1\":{\"user\":\"mine\",\"domain\":\"127.0.0.1:9\","
		  "\"regint\":\"0\",\"current\":true}}",
		  json(webapp_accounts_get()));
	EXPECT_EQ(uag_find_aor("sip:mine@127.0.0.1:9"),
		  webapp_account_current());

	// a reply equal to a stored account replaces it; a version to announce
	// starts the notice timer, and "update" is never stored
	reply("{\"user\":\"mine\",\"domain\":\"127.0.0.1:9\",\"regint\":\"0\","
	      "\"update\":\"v27 \\\"x\\\"\"}");
	EXPECT_EQ("{\"0\":{\"user\":\"mine\",\"domain\":\"127.0.0.1:9\","
		  "\"regint\":\"0\",\"current\":true}}",
		  json(webapp_accounts_get()));
	EXPECT_EQ(1u, uas().size());
	EXPECT_TRUE(tmr_isrunning(&webapp_account_tmr));
	EXPECT_NE(nullptr, webapp_account_tmr.le.list);
	EXPECT_STREQ("v27 \"x\"", webapp_account_update_version);
}

// Accounts naming a version (a local program's "addsip" frames with an
// "update" entry) that come before the start's run leave that run as it
// is: the stored account gets its user agent and provisioning is asked;
// the page's notice is armed after the run, once, for the last version.
// The frames are handled before this thread's loop runs any timer.
TEST_F(WebappCalls, VersionsNamedBeforeTheStartLeaveItsRunAndMakeOneNotice)
{
	ASSERT_TRUE(testutil::write_file(
		home / "accounts.json",
		"{\"0\":{\"user\":\"stored\",\"domain\":\"127.0.0.1:9\","
		"\"regint\":\"0\"}}"));
	ASSERT_EQ(0, webapp_account_init());  // the start is armed

	for (const std::string frame :
	     {"{\"command\":\"addsip\",\"user\":\"a\",\"domain\":"
	      "\"127.0.0.1:9\",\"regint\":\"0\",\"update\":\"2.0\"}",
	      "{\"command\":\"addsip\",\"user\":\"b\",\"domain\":"
	      "\"127.0.0.1:9\",\"regint\":\"0\",\"update\":\"2.1\"}"}) {
		Ref<struct mbuf> mb(mbuf_alloc(frame.size()));
		ASSERT_EQ(0, mbuf_write_str(mb.get(), frame.c_str()));
		mb->pos = 0;
		webapp_ws_command(mb.get(), webapp_baresip_command);
	}
	const std::string started = "webapp/account: start provisioning\n";
	EXPECT_EQ((std::vector<std::string>{"sip:a@127.0.0.1:9",
					    "sip:b@127.0.0.1:9"}),
		  uas());
	EXPECT_EQ(0u, count_log(started));

	ASSERT_TRUE(run_loop_until([&] { return count_log(started) > 0; }))
		<< "the start's run never came";
	EXPECT_EQ(1u, count_log(started));
	EXPECT_EQ((std::vector<std::string>{"sip:a@127.0.0.1:9",
					    "sip:b@127.0.0.1:9",
					    "sip:stored@127.0.0.1:9"}),
		  uas());
	// "update" is never stored
	EXPECT_EQ(std::string::npos,
		  json(webapp_accounts_get()).find("update"));
	EXPECT_NE(nullptr, webapp_account_tmr.le.list);
	EXPECT_TRUE(webapp_account_tmr.th == webapp_account_update_handler);
	EXPECT_STREQ("2.1", webapp_account_update_version);
}

}  // namespace
