// Options, contacts, the meter line and the SIP trace of the web control
// application, called directly on the test's thread (no sockets open, so
// every push goes to no one), with the log captured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "effect_module.h"
#include "engine_log.h"
#include "core/base/mem_ref.h"
#include "testutil.h"
#include "modules/webapp/webapp.h"
#include "modules/webapp/webapp_contacts.h"
#include "modules/webapp/webapp_http.h"
#include "modules/webapp/webapp_meter.h"
#include "modules/webapp/webapp_options.h"

namespace {

using testutil::count_of;
using testutil::read_file;
using testutil::write_file;

// Renders an odict as JSON text through re_snprintf with json_encode_odict as the %H handler, into
// a 64 KiB buffer. A negative result fails the test.
std::string encode(const struct odict *od)
{
	char buf[65536];
	EXPECT_GT(re_snprintf(buf, sizeof buf, "%H", json_encode_odict, od),
		  -1);
	return buf;
}

// The frame a page would send, through the receive handler
template <class H> void frame(H handler, const std::string &text)
{
	// Allocates one byte more than the text. mbuf_write_mem advances pos past the data, so pos is
	// rewound to 0 for the handler to read from the start.
	Ref<struct mbuf> mb(mbuf_alloc(text.size() + 1));
	mbuf_write_mem(mb.get(), reinterpret_cast<const uint8_t *>(text.data()),
		       text.size());
	mb->pos = 0;
	// Both other arguments are null because no socket exists; replies go nowhere.
	handler(nullptr, mb.get(), nullptr);
}

class WebappParts : public effect_test::ModuleTest {
protected:
	// The bypass checks below loop over every entry of sessions_ that the ModuleTest base sets up.
	WebappParts() : ModuleTest(2) {}
	testutil::TempDir dir{"webapp-parts"};
	std::string folder = dir.path();
	testutil::EngineLog log_;

	void SetUp() override
	{
		ModuleTest::SetUp();
		// Points the config path at the temporary folder, so options.json and contacts.json are
		// read and written where file() looks.
		conf_path_set(folder.c_str());
		ASSERT_EQ(0,
			  baresip_init(
				  conf_config()));  // the engine's contact list
		// Capture starts after engine init, so only the web app's own lines are counted. Debug
		// starts off, so any level change seen later comes from the options.
		log_.start();
		log_enable_debug(false);
	}
	void TearDown() override
	{
		// The contact and option parts close before the engine that holds the contacts they
		// registered. Debug is switched off again so a verbose case does not carry over.
		webapp_contact_close();
		webapp_option_close();
		log_.stop();
		log_enable_debug(false);
		baresip_close();
		ModuleTest::TearDown();
	}
	std::string file(const char *name) const { return folder + "/" + name; }
	static std::string options() { return encode(webapp_options_get()); }
};

// ----------------------------------------------------------------- options

TEST_F(WebappParts, OptionsStartFromThePersistentKeysOfTheFile)
{
	write_file(file("options.json"),
		   "{\"mute\":\"true\",\"monitoring\":1,\"verbose\":\"true\"}");
	// Of the three keys in the file, only "verbose" survives, both in the object and in the
	// rewritten file. "mute" and "monitoring" are dropped.
	ASSERT_EQ(0, webapp_option_init());
	EXPECT_EQ("{\"verbose\":\"true\"}", options());
	EXPECT_EQ("{\"verbose\":\"true\"}", read_file(file("options.json")));
	EXPECT_EQ(LEVEL_DEBUG, log_level_get());
	EXPECT_EQ(1,
		  count_of(log_.text(), "webapp/option: verbose logging (SIP "
					"trace) enabled\n"));
	// A file that parses leaves no ".broken" copy beside it.
	EXPECT_FALSE(testutil::exists(file("options.json.broken")));
}

TEST_F(WebappParts, AMissingOptionsFileIsCreated)
{
	ASSERT_EQ(0, webapp_option_init());
	// The new file holds verbose with an empty value, and init logs that empty value.
	EXPECT_EQ("{\"verbose\":\"\"}", read_file(file("options.json")));
	EXPECT_EQ(0, count_of(log_.text(), "invalid"));
	EXPECT_EQ(1, count_of(log_.text(), "webapp/option: verbose: \n"));
}

TEST_F(WebappParts, OptionEffects)
{
	ASSERT_EQ(0, webapp_option_init());
	// Rows run in order, each on the state the previous rows left. The object gathers every key
	// that is accepted, while the file keeps only monostream and verbose. Only the exact value
	// "true" turns debug on: "TRUE" and "yes" turn it off. Of the four bypass values tried, only
	// "false" turns bypass off. record-folder is logged but stored nowhere, and volume is ignored
	// as an unknown key.
	struct Case {
		const char *key;
		const char *value;
		const char *object;  // the object afterwards
		const char *file;    // options.json afterwards
		int debug;   // -1 unchanged, else the level is debug (1) or not
			     // (0)
		int bypass;  // -1 unchanged, else the bypass of every track
		const char *log_line;  // must be logged by this set ("" none)
	} cases[] = {
		{"verbose", "true", "{\"verbose\":\"true\"}",
		 "{\"verbose\":\"true\"}", 1, -1,
		 "webapp/option: verbose logging (SIP trace) enabled\n"},
		{"verbose", "true", "{\"verbose\":\"true\"}",
		 "{\"verbose\":\"true\"}", 1, -1, ""},
		{"verbose", "TRUE", "{\"verbose\":\"TRUE\"}",
		 "{\"verbose\":\"TRUE\"}", 0, -1,
		 "webapp/option: verbose logging (SIP trace) disabled\n"},
		{"verbose", "yes", "{\"verbose\":\"yes\"}",
		 "{\"verbose\":\"yes\"}", 0, -1, ""},
		{"bypass", "0", "{\"verbose\":\"yes\",\"bypass\":\"0\"}",
		 "{\"verbose\":\"yes\"}", -1, 1, ""},
		{"bypass", "false",
		 "{\"verbose\":\"yes\",\"bypass\":\"false\"}",
		 "{\"verbose\":\"yes\"}", -1, 0, ""},
		{"bypass", "", "{\"verbose\":\"yes\",\"bypass\":\"\"}",
		 "{\"verbose\":\"yes\"}", -1, 1, ""},
		{"bypass", "off", "{\"verbose\":\"yes\",\"bypass\":\"off\"}",
		 "{\"verbose\":\"yes\"}", -1, 1, ""},
		{"mute", "true",
		 "{\"verbose\":\"yes\",\"bypass\":\"off\",\"mute\":\"true\"}",
		 "{\"verbose\":\"yes\"}", -1, -1,
		 "webapp/option: mute: true\n"},
		{"monostream", "1",
		 "{\"verbose\":\"yes\",\"bypass\":\"off\",\"mute\":\"true\","
		 "\"monostream\":\"1\"}",
		 "{\"monostream\":\"1\",\"verbose\":\"yes\"}", -1, -1, ""},
		{"verbose", "",
		 "{\"bypass\":\"off\",\"mute\":\"true\",\"monostream\":\"1\","
		 "\"verbose\":\"\"}",
		 "{\"monostream\":\"1\",\"verbose\":\"\"}", 0, -1, ""},
		{"record-folder", "/x",
		 "{\"bypass\":\"off\",\"mute\":\"true\",\"monostream\":\"1\","
		 "\"verbose\":\"\"}",
		 "{\"monostream\":\"1\",\"verbose\":\"\"}", -1, -1,
		 "webapp/option: record-folder: /x\n"},
		{"volume", "3",
		 "{\"bypass\":\"off\",\"mute\":\"true\",\"monostream\":\"1\","
		 "\"verbose\":\"\"}",
		 "{\"monostream\":\"1\",\"verbose\":\"\"}", -1, -1,
		 "webapp/option: ignoring unknown key volume\n"},
		{"samplerate", "44100",
		 "{\"bypass\":\"off\",\"mute\":\"true\",\"monostream\":\"1\","
		 "\"verbose\":\"\",\"samplerate\":\"44100\"}",
		 "{\"monostream\":\"1\",\"verbose\":\"\"}", -1, -1, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		log_.clear();
		const auto level = log_level_get();
		// Read before the set, so rows marked -1 can require that bypass did not change.
		const bool bypass_before = effect_bypass_load(sessions_[0]);
		webapp_option_set(c.key, c.value);
		EXPECT_EQ(c.object, options());
		EXPECT_EQ(c.file, read_file(file("options.json")));
		if (c.debug < 0)
			EXPECT_EQ(level, log_level_get());
		else
			EXPECT_EQ(c.debug ? LEVEL_DEBUG : LEVEL_INFO,
				  log_level_get());
		const bool want_bypass =
			c.bypass < 0 ? bypass_before : c.bypass == 1;
		// The expected bypass must hold on every session, not just the first.
		for (auto *s : sessions_)
			EXPECT_EQ(want_bypass, effect_bypass_load(s));
		if (*c.log_line) {
			EXPECT_EQ(1, count_of(log_.text(), c.log_line))
				<< log_.text();
		}
		// A verbose row that expects no line must log nothing about verbose logging. Setting the
		// same value again, or moving between values other than "true", stays silent.
		if (!strcmp(c.key, "verbose") && !*c.log_line) {
			EXPECT_EQ(0, count_of(log_.text(), "verbose logging"))
				<< log_.text();
		}
	}
	// no key or no value: nothing, not even a log line
	log_.clear();
	webapp_option_set(nullptr, "x");
	webapp_option_set("mute", nullptr);
	EXPECT_EQ("", log_.text());

	// the page's frames: a value that is no text is passed as none
	frame(webapp_ws_options_handler, "{\"key\":\"afk\",\"value\":true}");
	frame(webapp_ws_options_handler, "{\"key\":\"afk\"}");
	frame(webapp_ws_options_handler,
	      "{\"key\":\"afk\",\"value\":\"1\"} trailing");
	EXPECT_EQ("", log_.text());
	// Key order inside the frame does not matter: this one applies and logs "afk: 1".
	frame(webapp_ws_options_handler, "{\"value\":\"1\",\"key\":\"afk\"}");
	EXPECT_EQ(1, count_of(log_.text(), "webapp/option: afk: 1\n"));
}

TEST_F(WebappParts, TheTraceLineCarriesAtMost7168PacketBytes)
{
	struct sa a, b;
	sa_set_str(&a, "127.0.0.1", 5060);
	sa_set_str(&b, "127.0.0.1", 5070);
	// Lengths at and one past 3072 and 7168, plus one far past the 7168-byte cap.
	for (size_t len : {size_t(10), size_t(3072), size_t(3073), size_t(7168),
			   size_t(7169), size_t(20000)}) {
		SCOPED_TRACE(len);
		std::string pkt(len, 'p');
		// Every 97th byte gets a letter cycling a to z, so a dropped, repeated or reordered chunk
		// changes the joined text.
		for (size_t i = 0; i < len; i += 97)
			pkt[i] = char('a' + (i / 97) % 26);
		log_.clear();
		// The first argument is len % 2, so odd lengths log as TX and even ones as RX, as the
		// expected head spells out.
		webapp_sip_trace_handler(
			len % 2, SIP_TRANSP_UDP, &a, &b,
			reinterpret_cast<const uint8_t *>(pkt.data()), len,
			nullptr);
		const std::string head =
			std::string("sip-trace: ") + (len % 2 ? "TX" : "RX") +
			" UDP 127.0.0.1:5060 -> 127.0.0.1:5070 (" +
			std::to_string(len) + " bytes)\n";
		ASSERT_EQ(0u, log_.text().find(head));
		// the messages, less their line ends between chunks, are the
		// bytes
		std::string text = log_.text().substr(head.size());
		// For example, 20000 bytes shows the first 7168 and then "[truncated]". At 7168 bytes or
		// fewer, the whole packet ends with a plain line end.
		const size_t shown = std::min(len, size_t(7168));
		const std::string tail = len > 7168 ? "\n[truncated]\n" : "\n";
		ASSERT_GE(text.size(), tail.size());
		EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
		text.resize(text.size() - tail.size());
		std::string joined;
		// The packet holds no '\n', so dropping every line end leaves exactly the logged packet
		// bytes.
		for (size_t p = 0; p < text.size(); ++p)
			if (text[p] != '\n')
				joined += text[p];
		EXPECT_EQ(pkt.substr(0, shown), joined);
	}
}

// ---------------------------------------------------------------- contacts

std::vector<std::string> engine_contacts()
{
	// Lists the engine's contacts as contact_str gives them, in list order.
	std::vector<std::string> v;
	for (struct le *le = list_head(contact_list(baresip_contacts())); le;
	     le = le->next)
		v.push_back(
			contact_str(static_cast<struct contact *>(le->data)));
	return v;
}

TEST_F(WebappParts, ContactsAddedStoredRegisteredAndDeleted)
{
	// Counts are taken relative to the contacts baresip_init already registered.
	const size_t before = engine_contacts().size();
	// An empty file is read as no contacts, and the list encodes as "{}".
	write_file(file("contacts.json"), "");  // an empty file: no contacts
	ASSERT_EQ(0, webapp_contact_init());
	EXPECT_EQ("{}", encode(webapp_contacts_get()));

	frame(webapp_ws_contacts_handler,
	      "{\"command\":\"addcontact\",\"name\":\"Ann\",\"sip\":\"631\"}");
	// The first record is stored under key "0" and registered with "sip:" prefixed. The next add
	// shows the prefix is added even when the address already has one.
	EXPECT_EQ("{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}}",
		  read_file(file("contacts.json")));
	EXPECT_EQ("\"Ann\"<sip:631>", engine_contacts().back());

	frame(webapp_ws_contacts_handler,
	      "{\"command\":\"addcontact\",\"name\":\"Sam\",\"sip\":\"sip:sam@"
	      "x\"}");
	EXPECT_EQ("\"Sam\"<sip:sip:sam@x>", engine_contacts().back());

	const std::string long_sip(120, 's');
	frame(webapp_ws_contacts_handler,
	      "{\"command\":\"addcontact\",\"name\":\"" + std::string(60, 'n') +
		      "\",\"sip\":\"" + long_sip + "\"}");
	EXPECT_NE(std::string::npos,
		  read_file(file("contacts.json")).find(long_sip));
	// The file keeps all 120 characters, but the engine's entry cuts the name to 49 characters and
	// the address to 99.
	EXPECT_EQ("\"" + std::string(49, 'n') +
			  "\"<sip:" + long_sip.substr(0, 99) + ">",
		  engine_contacts().back());

	frame(webapp_ws_contacts_handler,
	      "{\"command\":\"addcontact\",\"name\":\"Ann2\",\"sip\":\"631\"}");
	// An equal sip is still a new record, which makes four.
	EXPECT_EQ(4u, odict_count(webapp_contacts_get(), false));

	// the first of two equal sips goes; the 120-character one by its text
	frame(webapp_ws_contacts_handler,
	      "{\"command\":\"deletecontact\",\"sip\":\"631\"}");
	// The 120-character record is found by its full text. The remaining records keep their keys 1
	// and 3; there is no renumbering.
	frame(webapp_ws_contacts_handler,
	      "{\"command\":\"deletecontact\",\"sip\":\"" + long_sip + "\"}");
	const std::string left =
		"{\"1\":{\"name\":\"Sam\",\"sip\":\"sip:sam@x\"},\"3\":{"
		"\"name\":\"Ann2\",\"sip\":\"631\"}}";
	EXPECT_EQ(left, read_file(file("contacts.json")));
	// the engine keeps what it was given until it stops, one contact
	// per address (Ann2 took Ann's place)
	EXPECT_EQ(before + 3, engine_contacts().size());

	// a delete that matches nothing writes nothing; no "sip" does nothing
	ASSERT_EQ(0, unlink(file("contacts.json").c_str()));
	// With the file removed, a delete that matches nothing, a delete without "sip" and one whose
	// sip is a number write nothing. The list in memory still equals what is left.
	frame(webapp_ws_contacts_handler,
	      "{\"command\":\"deletecontact\",\"sip\":\"none\"}");
	frame(webapp_ws_contacts_handler, "{\"command\":\"deletecontact\"}");
	frame(webapp_ws_contacts_handler,
	      "{\"command\":\"deletecontact\",\"sip\":3}");
	EXPECT_FALSE(testutil::exists(file("contacts.json")));
	EXPECT_EQ(left, encode(webapp_contacts_get()));

	// the stop writes only changes the file does not hold yet: none here,
	// so a file removed meanwhile stays removed
	webapp_contact_close();
	// Close writes only unsaved changes; with none pending, the removed file stays removed.
	EXPECT_FALSE(testutil::exists(file("contacts.json")));
}

TEST_F(WebappParts, StoredContactsAreRegisteredAtTheStart)
{
	const size_t before = engine_contacts().size();
	// The non-object entry "x" is skipped. The record without a name registers with an empty name,
	// in file order after "A".
	write_file(file("contacts.json"),
		   "{\"0\":{\"name\":\"A\",\"sip\":\"1\"},\"x\":7,\"1\":{"
		   "\"sip\":\"2\"}}");
	ASSERT_EQ(0, webapp_contact_init());
	const auto all = engine_contacts();
	ASSERT_EQ(before + 2, all.size());
	EXPECT_EQ("\"A\"<sip:1>", all[before]);
	EXPECT_EQ("\"\"<sip:2>", all[before + 1]);
}

TEST_F(WebappParts, AFullContactListStoresNothingMore)
{
	std::string text = "{";
	// Keys 0 to 99 fill all 100 records. The late add is refused and logged, and the file is left
	// byte for byte as written.
	for (int i = 0; i < 100; ++i)
		text += (i ? ",\"" : "\"") + std::to_string(i) +
			"\":{\"sip\":\"" + std::to_string(i) + "\"}";
	write_file(file("contacts.json"), text + "}");
	ASSERT_EQ(0, webapp_contact_init());
	frame(webapp_ws_contacts_handler,
	      "{\"command\":\"addcontact\",\"name\":\"late\",\"sip\":"
	      "\"late\"}");
	EXPECT_EQ(100u, odict_count(webapp_contacts_get(), false));
	EXPECT_EQ(text + "}", read_file(file("contacts.json")));
	EXPECT_EQ(1, count_of(log_.text(),
			      "webapp: all 100 record keys are in use"));
}

// -------------------------------------------------------------- meter line

std::vector<std::string> fields(const std::string &line)
{
	// Splits on every single space; adjacent spaces would give empty fields. The text after the
	// last space is the final field.
	std::vector<std::string> f;
	size_t at = 0;
	for (;;) {
		const size_t sp = line.find(' ', at);
		f.push_back(line.substr(at, sp == std::string::npos ?
						    std::string::npos :
						    sp - at));
		if (sp == std::string::npos)
			break;
		at = sp + 1;
	}
	return f;
}

TEST(WebappMeterLine, PeaksBecomeDecibelsCutToOneDecimal)
{
	// Each peak becomes 20·log10(peak) with one decimal cut toward zero. For example, 0.7 gives
	// about -3.098, shown as "-3.0" where rounding would give "-3.1". 0.999 gives about -0.009 and
	// keeps its sign as "-0.0". Silence is written "inf" with no sign.
	struct Case {
		float peak;
		const char *field;
	} cases[] = {
		{1.0f, "0.0"},
		{0.5f, "-6.0"},
		{0.7f, "-3.0"},
		{0.001f, "-60.0"},
		{2.0f, "6.0"},
		{0.0f, "inf"},
		{1.5f, "3.5"},
		{0.999f, "-0.0"},
		{0.95f, "-0.4"},
		{1e-30f, "-600.0"},
		{std::numeric_limits<float>::quiet_NaN(), "nan"},
		{std::numeric_limits<float>::infinity(), "inf"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.field);
		float snap[corvena::kMeterSlots][2] = {};
		snap[5][1] = c.peak;
		char line[4096];
		const size_t n = webapp_meter_line(line, sizeof line, snap);
		EXPECT_EQ(strlen(line), n);
		const auto f = fields(line);
		// Two leading fields plus 32 slots × 2 channels make 66 fields. The checked field is index
		// 13, slot 5's right channel.
		ASSERT_EQ(66u, f.size()) << line;
		// slot s, channel c is field 3 + 2s + c
		EXPECT_EQ(c.field, f[2 + 2 * 5 + 1]);
		// Slot 5's left channel stays at zero, so it shows as "inf".
		EXPECT_EQ("inf", f[2 + 2 * 5]);
	}
}

TEST(WebappMeterLine, OnlyTrackOneAtFullScale)
{
	float snap[corvena::kMeterSlots][2] = {};
	snap[0][0] = snap[0][1] = 1.0f;
	char line[4096];
	webapp_meter_line(line, sizeof line, snap);
	const std::string s = line;
	EXPECT_EQ(0u, s.find("0 0 0.0 0.0 inf inf inf inf"));
	EXPECT_EQ("inf", s.substr(s.size() - 3));
	// 66 fields joined by 65 spaces, with no trailing space, since the line ends in "inf".
	EXPECT_EQ(65, count_of(s, " "));

	// the longest line fits the 451 characters
	for (auto &slot : snap)
		slot[0] = slot[1] = 1e-30f;
	// 451 = 64 fields of "-600.0" (384 characters) + 65 spaces + two one-character leading fields,
	// as in the line above.
	EXPECT_EQ(451u, webapp_meter_line(line, sizeof line, snap));
}

TEST(WebappMeterLine, ATickCopiesThenClearsTheAccumulators)
{
	// libre_init comes before webapp_meter_init and libre_close after webapp_meter_close,
	// bracketing the meter's setup.
	ASSERT_EQ(0, libre_init());
	// This test has no fixture, so it zeroes the global accumulators itself.
	for (auto &slot : webapp_meter_peaks) {
		for (std::atomic<float> &peak : slot)
			peak.store(0.0f, std::memory_order_relaxed);
	}
	const float l[] = {-1.5f, 0.2f};
	webapp_meter_feed(0, l, nullptr, 2);
	webapp_meter_feed(25, l, l, 2);
	ASSERT_EQ(0, webapp_meter_init());
	// Runs one tick directly. Afterwards every accumulator reads zero, including slot 0, fed with
	// a null right channel, and slot 25.
	webapp_meter_tmr_handler(nullptr);
	for (unsigned s = 0; s < corvena::kMeterSlots; ++s)
		for (unsigned c = 0; c < 2; ++c)
			EXPECT_EQ(0.0f, webapp_meter_peak_get(s, c));
	webapp_meter_close();
	libre_close();
}

// A log download's reader is gone when the socket took no byte from the
// engine for kWebappLogStalledMs: steps of the engine's clock and of the
// bytes the socket took, as the download's progress check sees them. A
// slow reader that reads steadily (39 KB/s) keeps the count growing at
// every check, also when the engine's queue stands still meanwhile.
TEST(WebappLogProgress, ADownloadWhoseReaderTakesNothingIsStalled)
{
	constexpr uint64_t kStall = kWebappLogStalledMs;
	struct Step {
		char what;  // 's' the download starts, 'c' a check
		uint64_t now;
		size_t accepted;
		bool stalled;  // for a check
	};
	// In "the socket takes bytes", 300 bytes taken at kStall-1 counts as progress and restarts the
	// wait. With no further bytes, the stall falls exactly kStall later, at 2·kStall-1, and not
	// one millisecond before.
	struct Case {
		const char *name;
		std::vector<Step> steps;
	} cases[] = {
		{"nothing taken",
		 {{'s', 1000, 0, false},
		  {'c', 2000, 0, false},
		  {'c', 1000 + kStall - 1, 0, false},
		  {'c', 1000 + kStall, 0, true}}},
		{"the socket takes bytes: progress",
		 {{'s', 0, 0, false},
		  {'c', kStall - 1, 300, false},
		  {'c', 2 * kStall - 2, 300, false},
		  {'c', 2 * kStall - 1, 300, true}}},
		{"taken once, then nothing",
		 {{'s', 5, 0, false},
		  {'c', 1005, 65536, false},
		  {'c', 1005 + kStall, 65536, true}}},
	};
	Case slow{"a slow steady reader", {{'s', 0, 0, false}}};
	// 39000 more bytes at each check, every 1000 ms for 200 s; a check never sees a stall.
	for (uint64_t t = 1000; t <= 200000; t += 1000)
		slow.steps.push_back({'c', t, size_t(t / 1000 * 39000), false});

	std::vector<Case> all(std::begin(cases), std::end(cases));
	all.push_back(slow);
	for (const auto &c : all) {
		SCOPED_TRACE(c.name);
		// Zero-initialised. Each 's' step records the start through webapp_logs_progress, and each
		// check compares against what it holds.
		WebappLogProgress p{};
		for (const Step &st : c.steps) {
			SCOPED_TRACE(st.now);
			if (st.what == 's')
				webapp_logs_progress(&p, st.accepted, st.now);
			else
				EXPECT_EQ(st.stalled,
					  webapp_logs_stalled(&p, st.accepted,
							      st.now));
		}
	}
	// Pins the stall time to 30000 ms.
	EXPECT_EQ(30000u, kWebappLogStalledMs);
}

}  // namespace
