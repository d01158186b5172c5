// Bad input for the web control application: a bounded loop of random and
// mutated inputs (fixed seed, so a run can be repeated) through
//   - the receive decoding and the receive handlers of /ws_contacts and
//     /ws_options, and the one that drops what /ws_meter and /ws_audio
//     get, with the stores loaded;
//   - every command of /ws_baresip and /ws_calls (call, addsip,
//     deletesip, uagcurrent, accept, hangup, chmix, volume, dtmf), each
//     field of a random JSON type (control characters, outbound proxies
//     and transport parameters among the texts), through a running SIP
//     stack with three owned tracks, the engine's events, the start-up
//     run and the sample-rate report; the calls object, the STATS notice
//     and accounts.json stay valid JSON, no record has more than one user
//     agent and no track points at a call the engine no longer holds;
//   - the loaders of contacts.json, options.json and accounts.json,
//     checking that a file that did not load is kept whole as
//     <name>.broken before anything replaces it; now and then a FIFO, a
//     link to /dev/zero, a folder or an oversized file stands at a name
//     instead (the start must neither wait nor read without end, and
//     keeps it aside), or an earlier .broken copy is there (kept as it
//     was, the new one numbered);
//   - the contacts and options pushed to the page are valid UTF-8,
//     whatever bytes the frames and files held.
// The texts of those commands come from a fixed pool whose addresses all
// lie on this machine (port 9 of 127.0.0.1, or names that only a local
// port is asked about): a command may place calls and register accounts,
// and no packet may leave the machine.
// Built and run under AddressSanitizer and UndefinedBehaviorSanitizer by
// scripts/test. Usage: webapp_fuzz [INPUTS [SEED]]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz_args.h"
#include "modules/effect/effect.h"
#include "core/base/mem_ref.h"
#include "testutil.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_calls.h"
#include "modules/webapp/webapp_contacts.h"
#include "modules/webapp/webapp_options.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_store.h"
#include "modules/webapp/webapp_tracks.h"
#include "modules/webapp/webapp_ws.h"

namespace {

using testutil::read_file;
using testutil::write_file;

int g_failures = 0;

#define CHECK(cond, what)                                                      \
	do {                                                                   \
		if (!(cond)) {                                                 \
			++g_failures;                                          \
			std::fprintf(stderr, "webapp_fuzz: %s (input %zu)\n",  \
				     what, g_input);                           \
		}                                                              \
	} while (0)

size_t g_input = 0;

const char *const kSeeds[] = {
	"{\"command\":\"addcontact\",\"name\":\"Ann\",\"sip\":\"631\"}",
	"{\"command\":\"deletecontact\",\"sip\":\"631\"}",
	"{\"command\":\"addcontact\",\"name\":\"\\u00e9\\\"\\\\\\/"
	"\\b\",\"sip\":\"sip:a@b;x=1\",\"extra\":[1,{\"a\":null}]}",
	"{\"key\":\"mute\",\"value\":\"true\"}",
	"{\"key\":\"verbose\",\"value\":\"true\"}",
	"{\"key\":\"verbose\",\"value\":\"false\"}",
	"{\"key\":\"bypass\",\"value\":\"false\"}",
	"{\"key\":\"monitoring\",\"value\":\"1\"}",
	"{\"key\":\"record-folder\",\"value\":\"/tmp\"}",
	"{\"0\":{\"name\":\"A\",\"sip\":\"1\"},\"1\":{\"name\":\"B\",\"sip\":"
	"\"2\"}}",
	"{\"monitoring\":\"x\",\"verbose\":\"\",\"mute\":7}",
	"{\"a\":[[[[[[[[1]]]]]]]],\"b\":-1.5e-300,\"c\":true,\"d\":false}",
	"",
	"[]",
	"\"text\"",
};

const char *const kTokens[] = {"{",
			       "}",
			       "[",
			       "]",
			       ",",
			       ":",
			       "\"",
			       "\\",
			       "\\u",
			       "null",
			       "true",
			       "1e999",
			       "-0",
			       "\"command\"",
			       "\"addcontact\"",
			       "\"deletecontact\"",
			       "\"sip\"",
			       "\"key\"",
			       "\"value\"",
			       "\"verbose\"",
			       "\xff",
			       "\x00",
			       " ",
			       "\n"};

class Mutator {
public:
	explicit Mutator(uint32_t seed) : rng_(seed) {}

	std::string next()
	{
		const unsigned kind = pick(10);
		if (kind == 0)
			return random_bytes(pick(64));
		if (kind == 1)
			return std::string(1 + pick(40), "{[\""[pick(3)]);
		std::string s = kSeeds[pick(sizeof kSeeds / sizeof *kSeeds)];
		const unsigned rounds = 1 + pick(4);
		for (unsigned r = 0; r < rounds; ++r)
			mutate(&s);
		return s;
	}

	unsigned pick(unsigned n) { return n ? unsigned(rng_() % n) : 0; }

private:
	std::mt19937 rng_;

	std::string random_bytes(size_t n)
	{
		std::string s(n, '\0');
		for (auto &c : s)
			c = char(rng_());
		return s;
	}

	void mutate(std::string *s)
	{
		const size_t at =
			s->empty() ? 0 : pick(unsigned(s->size() + 1));
		switch (pick(7)) {
		case 0:  // flip a byte
			if (!s->empty())
				(*s)[at % s->size()] ^= char(1u << pick(8));
			break;
		case 1:  // insert a token
			s->insert(at, kTokens[pick(sizeof kTokens /
						   sizeof *kTokens)]);
			break;
		case 2:  // delete a run
			if (!s->empty())
				s->erase(at % s->size(), 1 + pick(8));
			break;
		case 3:  // truncate
			s->resize(at);
			break;
		case 4:  // duplicate a run
			if (!s->empty())
				s->insert(at,
					  s->substr(pick(unsigned(s->size())),
						    1 + pick(16)));
			break;
		case 5:  // splice another seed in
			s->insert(at,
				  kSeeds[pick(sizeof kSeeds / sizeof *kSeeds)]);
			break;
		default:  // trailing text
			s->append(random_bytes(1 + pick(4)));
			break;
		}
	}
};

// Commands of /ws_baresip and /ws_calls with every field of a random type
class CommandGen {
public:
	explicit CommandGen(Mutator &m) : m_(m) {}

	std::string baresip()
	{
		static const char *const kCommands[] = {
			"call",       "addsip", "deletesip",
			"uagcurrent", "call",   "addsip"};
		const std::string cmd = kCommands[m_.pick(6)];
		std::string j = "{\"command\":\"" + cmd + "\"";
		if (cmd == "call") {
			j += field("dial") + field("track", true);
		} else if (cmd == "addsip") {
			user_ = field("user");
			domain_ = field("domain");
			j += user_ + field("password") + domain_ +
			     field("transport");
			static const char *const kExtra[] = {
				"regint",   "quick",         "update",
				"status",   "current",       "answermode",
				"command",  "ptime",         "audio_codecs",
				"outbound", "call_transfer", "auth_user",
				"x\\u000dy"};
			constexpr unsigned n = sizeof kExtra / sizeof *kExtra;
			for (unsigned i = m_.pick(4); i > 0; --i)
				j += field(kExtra[m_.pick(n)]);
		} else if (cmd == "deletesip") {
			// often an account added before
			j += m_.pick(2) ? user_ + domain_ :
					  field("user") + field("domain");
		} else {
			j += field("aor");
		}
		return j + "}";
	}

	std::string calls()
	{
		static const char *const kCommands[] = {"accept", "hangup",
							"chmix",  "volume",
							"dtmf",   "nothing"};
		std::string j =
			"{\"command\":" +
			(m_.pick(8) ? std::string("\"") +
					      kCommands[m_.pick(6)] + "\"" :
				      value());
		j += field("key", true) + field("value", true) + field("tone");
		return j + "}";
	}

	// A text of the pool, quoted as JSON
	std::string text()
	{
		static const char *const kTexts[] = {
			"",
			"1",
			"2",
			"3",
			"10",
			"11",
			"0",
			"02",
			" 3",
			"1002",
			"sip:1002",
			"x@127.0.0.1:9",
			"sip:x@127.0.0.1:9",
			"127.0.0.1:9",
			"nowhere.invalid",
			"udp",
			"tcp",
			"tls",
			"ws",
			"false",
			"true",
			"v27 \"beta\"",
			"0.5",
			"-1",
			"1e999",
			"nan",
			"inf",
			"1e18",
			" 1.25xyz",
			"12",
			"#",
			"*",
			"caf\xc3\xa9",
			"\xff\xfe",
			"\\",
			"\"",
			"\x01\x1f",
			"a;b=c",
			"<sip:x@127.0.0.1:9>",
			"1002@127.0.0.1:9",
			"x\r\nX-Injected: yes\r\nY",
			"a\x7f",
			"no",
			"yes",
			"sip:127.0.0.1:9",
			"600;outbound=sip:127.0.0.1:9",
			"outbound=sip:127.0.0.1:9",
			"sip:1002@127.0.0.1:9;transport=udp",
			"sip:1002@127.0.0.1:9;transport=UDP",
			"1002;transport=tcp",
			";transport=",
			"sip:x@127.0.0.1:9;transport"};
		const unsigned n = sizeof kTexts / sizeof *kTexts;
		std::string t = m_.pick(12) ? kTexts[m_.pick(n)] :
					      std::string(1 + m_.pick(300),
							  "abcxyz"[m_.pick(6)]);
		std::string q = "\"";
		for (unsigned char c : t) {
			if (c == '"' || c == '\\') {
				q += '\\';
				q += char(c);
			} else if (c < 0x20) {
				char u[8];
				std::snprintf(u, sizeof u, "\\u%04x", c);
				q += u;
			} else {
				q += char(c);
			}
		}
		return q + "\"";
	}

private:
	// ",\"name\":<value>", or nothing at all now and then
	std::string field(const char *name, bool numbers = false)
	{
		if (m_.pick(8) == 0)
			return "";
		return std::string(",\"") + name +
		       "\":" + (numbers && m_.pick(2) ? number() : value());
	}

	std::string number()
	{
		static const char *const kNumbers[] = {
			"0",          "1",
			"2",          "3",
			"10",         "11",
			"2.9",        "-1",
			"-0.5",       "4294967295",
			"4294967296", "1e300",
			"-1e300",     "18446744073709551615",
			"0.0"};
		return kNumbers[m_.pick(15)];
	}

	std::string value()
	{
		switch (m_.pick(8)) {
		case 0:
			return number();
		case 1:
			return m_.pick(2) ? "true" : "false";
		case 2:
			return "null";
		case 3:
			return "[" + text() + "," + number() + "]";
		case 4:
			return "{\"a\":" + text() + "}";
		default:
			return text();
		}
	}

	Mutator &m_;
	std::string user_, domain_;  // of the last "addsip"
};

Ref<struct mbuf> as_mbuf(const std::string &s, size_t pos)
{
	Ref<struct mbuf> mb(mbuf_alloc(s.size() + 1));
	mbuf_write_mem(mb.get(), reinterpret_cast<const uint8_t *>(s.data()),
		       s.size());
	mb->pos = pos <= s.size() ? pos : s.size();
	return mb;
}

// The JSON text of an object, or "" when it cannot be encoded
std::string encoded(const struct odict *od)
{
	Ref<struct mbuf> mb(mbuf_alloc(1024));
	if (!od || webapp_json_encode(mb.get(), od))
		return "";
	return std::string(reinterpret_cast<const char *>(mb->buf), mb->end);
}

bool valid_json(const std::string &text)
{
	return webapp_json_is_object(text.data(), text.size());
}

using testutil::valid_utf8;

void stop_loop(void *)
{
	re_cancel();
}

// Lets the engine handle what is pending (replies, timers) for a moment
void run_loop()
{
	struct tmr t;
	tmr_init(&t);
	tmr_start(&t, 5, stop_loop, nullptr);
	(void)re_main(nullptr);
	tmr_cancel(&t);
}

// The engine's user agents that are not quick ones
size_t account_uas()
{
	size_t n = 0;
	for (struct le *le = list_head(uag_list()); le; le = le->next) {
		const char *aor = account_aor(
			ua_account(static_cast<struct ua *>(le->data)));
		n += !aor || strncmp(aor, "sip:quick-", 10) != 0;
	}
	return n;
}

// The stored records
size_t records()
{
	size_t n = 0;
	struct odict *acc = webapp_accounts_get();
	for (struct le *le = acc ? list_head(&acc->lst) : nullptr; le;
	     le = le->next)
		n += odict_entry_type(webapp_entry_of(le)) == ODICT_OBJECT;
	return n;
}

// What the start-up run does first: user agents for the stored records
void startup_run()
{
	struct odict *acc = webapp_accounts_get();
	for (struct le *le = acc ? list_head(&acc->lst) : nullptr; le;
	     le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);
		if (odict_entry_type(e) == ODICT_OBJECT)
			(void)webapp_account_ua_add(odict_entry_object(e));
	}
}

// A failed transfer of the call of a random track (the engine keeps the
// call after it)
void transfer_failed(Mutator &m)
{
	struct le *le = list_head(effect_session_list());
	for (unsigned i = m.pick(3); le && i > 0; --i)
		le = le->next;
	const auto *sess =
		le ? static_cast<const struct effect_session *>(le->data) :
		     nullptr;
	if (!sess || !sess->call)
		return;
	(void)bevent_call_emit(BEVENT_CALL_TRANSFER_FAILED, sess->call,
			       "500 Server Error");
}

// The page's commands of /ws_baresip and /ws_calls, and mutated frames
// on /ws_calls; the host's sample-rate reports, the start-up run and a
// call's failed transfer now and then
void call_commands(Mutator &m, CommandGen &gen, size_t n,
		   const std::string &folder)
{
	for (g_input = 0; g_input < n; ++g_input) {
		const unsigned kind = m.pick(10);
		std::string frame;
		if (kind == 0 && m.pick(4) == 0) {
			startup_run();
		} else if (kind == 0 && m.pick(4) == 0) {
			transfer_failed(m);
		} else if (kind < 4) {
			frame = gen.baresip();
			auto mb = as_mbuf(frame, 0);
			webapp_ws_baresip_handler(nullptr, mb.get(), nullptr);
		} else if (kind < 9) {
			frame = kind == 8 ? m.next() : gen.calls();
			auto mb = as_mbuf(frame, 0);
			webapp_ws_calls_handler(nullptr, mb.get(), nullptr);
		} else {
			const std::string t = gen.text();
			module_event("corplugin", "samplerate", nullptr,
				     nullptr, "%s",
				     t.substr(1, t.size() - 2).c_str());
		}

		CHECK(odict_count(webapp_accounts_get(), false) <=
			      kWebappRecordKeys,
		      "accounts beyond 100 keys");
		CHECK(account_uas() <= records(),
		      "more user agents than account records");
		CHECK(!webapp_sessions_prune(),
		      "a track was bound to a call the engine no longer holds");
		CHECK(valid_json(encoded(webapp_calls)),
		      "the calls object is not valid JSON");
		if (g_input % 50 == 0) {
			Ref<struct odict> stats;
			CHECK(webapp_sessions_stats(stats.out()) == 0,
			      "no STATS notice");
			CHECK(valid_json(encoded(stats.get())),
			      "the STATS notice is not valid JSON");
			const std::string accounts =
				read_file(folder + "/accounts.json");
			CHECK(accounts.empty() || valid_json(accounts),
			      "accounts.json is not valid JSON");
		}
		if (g_input % 200 == 0)
			run_loop();
	}
}

// One frame through the decoding and every handler of this module
void frames(Mutator &m, size_t n)
{
	for (g_input = 0; g_input < n; ++g_input) {
		const std::string in = m.next();
		auto mb = as_mbuf(in, m.pick(4) == 0 ?
					      m.pick(unsigned(in.size() + 1)) :
					      0);

		Ref<struct odict> od;
		const int err = webapp_ws_decode(od.out(), mb.get());
		const char *p =
			reinterpret_cast<const char *>(mbuf_buf(mb.get()));
		const bool object =
			webapp_json_is_object(p, mbuf_get_left(mb.get()));
		CHECK((err == 0) == object,
		      "decoding and the strict check disagree");
		CHECK((err == 0) == bool(od),
		      "a result without success, or none with it");
		(void)encoded(od.get());

		webapp_ws_contacts_handler(nullptr, mb.get(), nullptr);
		webapp_ws_options_handler(nullptr, mb.get(), nullptr);
		webapp_ws_drop_handler(nullptr, mb.get(), nullptr);
		webapp_ws_calls_handler(nullptr, mb.get(), nullptr);
		webapp_ws_drop_handler(nullptr, nullptr, nullptr);

		// the stores never hold more than their keys allow
		CHECK(odict_count(webapp_contacts_get(), false) <=
			      kWebappRecordKeys,
		      "contacts beyond 100 keys");

		// and what the page is sent is valid UTF-8
		if (g_input % 16 == 0) {
			CHECK(valid_utf8(encoded(webapp_contacts_get())),
			      "contacts pushed as invalid UTF-8");
			CHECK(valid_utf8(encoded(webapp_options_get())),
			      "options pushed as invalid UTF-8");
		}
	}
}

// Something that is no regular file, or a file larger than a store file
// may be, at path; returns the type lstat will see
mode_t odd_file(Mutator &m, const std::string &path, const std::string &folder)
{
	switch (m.pick(4)) {
	case 0:
		(void)mkfifo(path.c_str(), 0600);
		return S_IFIFO;
	case 1:
		(void)symlink("/dev/zero", path.c_str());
		return S_IFLNK;
	case 2:
		(void)mkdir(path.c_str(), 0700);
		return S_IFDIR;
	default:
		write_file(path, "{}");
		(void)truncate(path.c_str(),
			       off_t(kWebappStoreMax) + 1 + m.pick(4096));
		(void)folder;
		return S_IFREG;
	}
}

mode_t type_of(const std::string &path)
{
	struct stat st {};
	return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Loaders with odd things at the names: each start goes on (it neither
// waits on a FIFO nor reads a device), keeps the thing aside under the
// next free .broken name, and leaves a regular file that parses
void odd_loaders(Mutator &m, size_t n, const std::string &folder)
{
	const char *names[] = {"contacts.json", "options.json",
			       "accounts.json"};
	for (g_input = 0; g_input < n; ++g_input) {
		const std::string name = names[m.pick(3)];
		const std::string path = folder + "/" + name;
		testutil::remove_all(path);
		for (const char *suffix : {".broken", ".broken.1", ".broken.2"})
			testutil::remove_all(path + suffix);
		const bool earlier = m.pick(2);
		if (earlier)
			write_file(path + ".broken", "earlier");
		const mode_t type = odd_file(m, path, folder);

		(void)webapp_option_init();
		(void)webapp_account_init();
		(void)webapp_contact_init();
		CHECK(webapp_contacts_get() && webapp_options_get() &&
			      webapp_accounts_get(),
		      "a store did not start");
		CHECK(valid_utf8(encoded(webapp_contacts_get())),
		      "contacts pushed as invalid UTF-8");
		webapp_contact_close();
		webapp_account_close();
		webapp_option_close();

		const std::string kept =
			path + (earlier ? ".broken.1" : ".broken");
		CHECK(type_of(kept) == type, "an odd file was not kept aside");
		if (earlier)
			CHECK(read_file(path + ".broken") == "earlier",
			      "an earlier .broken copy was replaced");
		CHECK(type_of(path) == S_IFREG, "no regular file after a save");
		const std::string now = read_file(path);
		CHECK(webapp_json_is_object(now.data(), now.size()),
		      "a store file left unparsable");
	}
	for (const char *name : names)
		for (const char *suffix : {"", ".broken", ".broken.1"})
			testutil::remove_all(folder + "/" + name + suffix);
}

// Loaders: whatever the files hold, nothing is lost
void loaders(Mutator &m, size_t n, const std::string &folder)
{
	const std::string contacts = folder + "/contacts.json",
			  options = folder + "/options.json";
	const std::string accounts = folder + "/accounts.json";
	for (g_input = 0; g_input < n; ++g_input) {
		const std::string c = m.next(), o = m.next(), a = m.next();
		write_file(contacts, c);
		write_file(options, o);
		write_file(accounts, a);
		unlink((contacts + ".broken").c_str());
		unlink((options + ".broken").c_str());
		unlink((accounts + ".broken").c_str());

		const bool c_ok = webapp_json_is_object(c.data(), c.size());
		const bool o_ok = webapp_json_is_object(o.data(), o.size());
		const bool a_ok = webapp_json_is_object(a.data(), a.size());

		// the accounts' start-up run never comes: the loop does not run
		// here
		(void)webapp_account_init();
		CHECK(webapp_accounts_get() != nullptr, "no accounts object");
		webapp_account_close();
		if (!a_ok)
			CHECK(read_file(accounts + ".broken") == a,
			      "an unparsable accounts.json was not kept");
		const std::string now_a = read_file(accounts);
		CHECK(webapp_json_is_object(now_a.data(), now_a.size()),
		      "accounts.json left unparsable");

		(void)webapp_option_init();
		(void)webapp_contact_init();
		CHECK(webapp_contacts_get() != nullptr, "no contacts object");
		CHECK(webapp_options_get() != nullptr, "no options object");
		CHECK(valid_utf8(encoded(webapp_contacts_get())) &&
			      valid_utf8(encoded(webapp_options_get())),
		      "a loaded store pushed as invalid UTF-8");

		// and another store through the loader that accounts use
		WebappStoreFile sf;
		Ref<struct odict> od;
		CHECK(webapp_store_load(&sf, "contacts.json", od.out()) == 0,
		      "store load failed");
		CHECK(sf.broken == !c_ok, "a contacts file judged wrongly");

		webapp_contact_close();
		webapp_option_close();

		if (!c_ok)
			CHECK(read_file(contacts + ".broken") == c,
			      "an unparsable contacts.json was not kept");
		if (!o_ok)
			CHECK(read_file(options + ".broken") == o,
			      "an unparsable options.json was not kept");
		const std::string now_c = read_file(contacts),
				  now_o = read_file(options);
		CHECK(webapp_json_is_object(now_c.data(), now_c.size()),
		      "contacts.json left unparsable");
		CHECK(webapp_json_is_object(now_o.data(), now_o.size()),
		      "options.json left unparsable");
	}
}

}  // namespace

int main(int argc, char **argv)
{
	const auto [inputs, seed] = fuzz::args(argc, argv, 20000, 20261217u);

	// the engine keeps the pointer given to conf_path_set(): dir outlives
	// the engine
	const testutil::TempDir dir("webapp-fuzz");
	const std::string &folder = dir.path();

	if (libre_init())
		return 2;
	log_enable_stdout(false);
	conf_path_set(folder.c_str());

	// a SIP stack on this machine only: its own address, names asked of a
	// port where nothing answers
	const std::string config =
		"sip_listen\t127.0.0.1:0\nnet_interface\t127.0.0.1\ndns_"
		"server\t127.0.0.1:9\n"
		"audio_source\teffect\naudio_player\teffect\naudio_"
		"alert\teffect\n"
		"ausrc_srate\t48000\nauplay_srate\t48000\nausrc_"
		"channels\t2\nauplay_channels\t2\n"
		"call_max_calls\t10\n";
	conf_config()->net.nsc = 0;
	if (conf_configure_buf(reinterpret_cast<const uint8_t *>(config.data()),
			       config.size()) ||
	    config_parse_conf(conf_config(), conf_cur()))
		return 2;
	if (baresip_init(conf_config()))
		return 2;
	if (ua_init("webapp-fuzz", true, true, false))
		return 2;
	if (exports_effect.init())
		return 2;
	for (int t = 0; t < 3; ++t)  // three owned tracks
		if (!effect_session_alloc())
			return 2;
	if (odict_alloc(&webapp_calls, 32))
		return 2;
	if (bevent_register(webapp_event_handler, nullptr))
		return 2;

	Mutator m(seed);
	CommandGen gen(m);
	webapp_ws_init();
	(void)webapp_option_init();
	(void)webapp_account_init();
	tmr_cancel(&webapp_account_tmr);  // no start-up run, no provisioning
	webapp_account_start_done();      // a version arms its notice at once
	(void)webapp_contact_init();
	frames(m, inputs);
	call_commands(m, gen, inputs, folder);
	webapp_sessions_close();
	webapp_account_close();
	webapp_contact_close();
	webapp_option_close();
	webapp_ws_close();

	// the engine's own stop: every user agent and call goes
	ua_stop_all(true);
	ua_close();
	bevent_unregister(webapp_event_handler);
	webapp_calls = static_cast<struct odict *>(mem_deref(webapp_calls));
	(void)exports_effect.close();

	loaders(m, inputs / 20, folder);
	odd_loaders(m, inputs / 100, folder);

	conf_close();
	baresip_close();
	libre_close();

	std::printf("webapp_fuzz: %zu frames, %zu commands and %zu file sets, "
		    "seed %u, %d failures\n",
		    inputs, inputs, inputs / 20, seed, g_failures);
	return g_failures ? 1 : 0;
}
