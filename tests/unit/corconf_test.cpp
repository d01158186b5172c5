// The configuration folder and file, run directly on the test's thread
// with HOME pointing at a fresh folder. Also cross-built for Windows
// (tests/win), with the roaming folder pointed there instead; what needs
// file modes, capabilities or links is left out there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include "core/base/platform.h"
#include "core/config/corconf.h"
#include "engine_log.h"
#include "modules/corlogging/corlogging.h"
#include "testutil.h"

extern "C" const struct mod_export exports_uuid;

namespace {

using testutil::exists;
using testutil::read_file;
using testutil::write_file;

// The file a fresh folder must get, byte for byte: the 55 template lines
// (call_max_calls 10), then the engine's own keys.
const std::string kExpectedConfig =
	"#\n"
	"# Corvena configuration\n"
	"#\n"
	"# This file is written by Corvena and replaced on\n"
	"# version updates (the old file is kept as config.old)\n"
	"#\n"
	"cor_version\t\tv26.11.1-stable\n"
	"\n"
	"# Call\n"
	"call_max_calls\t\t10\n"
	"\n"
	"# Audio\n"
	"audio_player\t\teffect\n"
	"audio_source\t\teffect\n"
	"audio_alert\t\teffect\n"
	"audio_buffer\t\t20-160\t\t# ms\n"
	"# the Corvena audio modules work with 48kHz stereo only,\n"
	"# other codec rates/channels are converted by auresamp\n"
	"ausrc_srate\t\t48000\n"
	"auplay_srate\t\t48000\n"
	"ausrc_channels\t\t2\n"
	"auplay_channels\t\t2\n"
	"\n"
	"# AVT - Audio/Video Transport\n"
	"audio_jitter_buffer_type\tadaptive\n"
	"audio_jitter_buffer_ms\t\t20-300\n"
	"audio_jitter_buffer_size\t50\t\t# [packets]\n"
	"rtp_stats\t\tno\n"
	"\n"
	"# Network\n"
	"dns_fallback\t\t9.9.9.9:53\n"
	"\n"
	"# Modules\n"
	"module\t\t\tcorlogging.so\n"
	"module\t\t\topus.so\n"
	"module\t\t\tg722.so\n"
	"module\t\t\tg711.so\n"
	"module\t\t\tauresamp.so\n"
	"module\t\t\teffect.so\n"
	"module\t\t\tstun.so\n"
	"module\t\t\tturn.so\n"
	"module\t\t\tice.so\n"
	"module\t\t\tdtls_srtp.so\n"
	"module\t\t\tuuid.so\n"
	"module\t\t\tnetroam.so\n"
	"\n"
	"module_app\t\twebapp.so\n"
	"\n"
	"# Opus codec parameters\n"
	"opus_bitrate\t\t64000\t# 6000-510000\n"
	"opus_application\taudio\t# {voip,audio}\n"
	"opus_samplerate\t\t48000\n"
	"opus_inbandfec\t\tyes\n"
	"opus_packet_loss\t10\t# 0-100 percent\n"
	"\n"
	"# Engine settings (keys of the engine for the lines above)\n"
	"sip_verify_server\tyes\n";

// A text as a text file of the system holds it: Windows ends its lines
// in CR LF, as the C runtime's text streams write them
std::string as_stored(const std::string &text)
{
#ifdef _WIN32
	std::string crlf;
	for (char c : text) {
		if (c == '\n')
			crlf += '\r';
		crlf += c;
	}
	return crlf;
#else
	return text;
#endif
}

const char kResetLine[] = "corconf: configuration reset (v26.11.1-stable)\n";

class Corconf : public ::testing::Test {
protected:
	void SetUp() override
	{
		testutil::set_home(home_.path());
		// as the plug-in names them (with the system's separator)
		folder_ = home_.path() + CORPLAT_SEP ".corvena-plugin";
		file_ = folder_ + CORPLAT_SEP "config";
		old_ = file_ + ".old";
		log_.start();
	}
	void TearDown() override
	{
		log_.stop();
		conf_close();
	}
	size_t count_log(const std::string &line) const
	{
		return log_.count(line);
	}
	void make_folder() { ASSERT_EQ(testutil::make_dir(folder_), 0); }

	testutil::TempDir home_{"corconf"};
	std::string folder_, file_, old_;
	testutil::EngineLog log_;  // every line while the fixture runs
};

TEST_F(Corconf, FreshFolderGetsTheTemplate)
{
	ASSERT_EQ(corconf_configure(), 0);

	EXPECT_EQ(read_file(file_), as_stored(kExpectedConfig));
	EXPECT_FALSE(exists(old_));
	EXPECT_EQ(count_log(kResetLine), 0u);

#ifndef _WIN32
	struct stat st;
	ASSERT_EQ(stat(folder_.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif

	// the engine's configuration path is the folder
	char path[512];
	ASSERT_EQ(conf_path_get(path, sizeof(path)), 0);
	EXPECT_EQ(std::string(path), folder_);

	// the engine read the file, with its own keys
	const struct config *cfg = conf_config();
	EXPECT_EQ(cfg->call.max_calls, 10u);
	EXPECT_EQ(cfg->audio.srate_src, 48000u);
	EXPECT_EQ(cfg->audio.channels_play, 2u);
	EXPECT_EQ(cfg->avt.audio.jbtype, JBUF_ADAPTIVE);
	EXPECT_EQ(cfg->avt.audio.jbuf_del.min, 20u);
	EXPECT_EQ(cfg->avt.audio.jbuf_del.max, 300u);
	EXPECT_EQ(cfg->avt.audio.jbuf_sz, 50u);
	EXPECT_TRUE(cfg->sip.verify_server);
	EXPECT_EQ(cfg->net.nsc, 1u);
}

// Every configure starts the engine's DNS fallback list anew.
TEST_F(Corconf, RepeatedConfigureKeepsOneFallbackServer)
{
	for (int i = 0; i < 3; ++i)
		ASSERT_EQ(corconf_configure(), 0);
	EXPECT_EQ(conf_config()->net.nsc, 1u);
}

TEST_F(Corconf, CurrentFileIsLeftAlone)
{
	make_folder();
	// a file of this version with the user's edits and Windows line ends
	const std::string edited = "# my own settings\r\n"
				   "cor_version\t\tv26.11.1-stable\r\n"
				   "call_max_calls\t3\r\n"
				   "audio_buffer\t20-160\r\n";
	ASSERT_TRUE(write_file(file_, edited));
	ASSERT_TRUE(write_file(old_, "older"));

	ASSERT_EQ(corconf_configure(), 0);
	EXPECT_EQ(read_file(file_), edited);
	EXPECT_EQ(read_file(old_), "older");
	EXPECT_EQ(count_log(kResetLine), 0u);
	EXPECT_EQ(conf_config()->call.max_calls, 3u);
}

TEST_F(Corconf, OtherVersionsAreReset)
{
	struct Case {
		const char *what;
		std::string content;
	} cases[] = {
		{"another version",
		 "cor_version\t\tv26.10.0-stable\ncall_max_calls\t\t4\n"},
		{"no version line", "call_max_calls\t\t4\n"},
		{"version in other case", "cor_version\t\tV26.11.1-STABLE\n"},
		{"version with more joined",
		 "cor_version\t\tv26.11.1-stable2\n"},
		{"version prefix only", "cor_version\t\tv26.11.1\n"},
		{"commented version", "#cor_version\t\tv26.11.1-stable\n"},
		{"empty file", ""},
		{"binary garbage",
		 std::string("\x00\xff\x01cor_version\x00v26", 12)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		testutil::TempDir home("corconf-reset");
		testutil::set_home(home.path());
		const std::string folder = home / ".corvena-plugin",
				  file = folder + "/config";
		ASSERT_EQ(testutil::make_dir(folder), 0);
		ASSERT_TRUE(write_file(file, c.content));
		ASSERT_TRUE(
			write_file(file + ".old", "the previous reset's file"));
		const size_t resets = count_log(kResetLine);

		ASSERT_EQ(corconf_configure(), 0);
		EXPECT_EQ(read_file(file), as_stored(kExpectedConfig));
		EXPECT_EQ(read_file(file + ".old"), c.content);
		EXPECT_EQ(count_log(kResetLine), resets + 1);
		EXPECT_EQ(conf_config()->call.max_calls, 10u);
	}
}

TEST_F(Corconf, ResetWithoutPreviousFile)
{
	make_folder();
	ASSERT_TRUE(write_file(file_, "cor_version\t\tv1\n"));
	ASSERT_EQ(corconf_configure(), 0);
	EXPECT_EQ(read_file(old_), "cor_version\t\tv1\n");
	EXPECT_EQ(read_file(file_), as_stored(kExpectedConfig));
	// the next start finds a current file
	ASSERT_EQ(corconf_configure(), 0);
	EXPECT_EQ(read_file(old_), "cor_version\t\tv1\n");
	EXPECT_EQ(count_log(kResetLine), 1u);
}

#ifndef _WIN32
// Drops the capabilities that let root read and write past file modes,
// so a mode-000 file is unreadable here as it is for a user. This test
// process ends with the test.
void drop_dac_override()
{
	if (geteuid() != 0)
		return;
	struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct data[2] = {};
	ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
	for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
		data[cap / 32].effective &= ~(1u << (cap % 32));
		data[cap / 32].permitted &= ~(1u << (cap % 32));
	}
	ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);
}

TEST_F(Corconf, UnreadableFileIsReset)
{
	make_folder();
	const std::string content = "cor_version\t\tv26.11.1-stable\n";
	ASSERT_TRUE(write_file(file_, content));
	ASSERT_EQ(chmod(file_.c_str(), 0), 0);
	drop_dac_override();
	ASSERT_NE(access(file_.c_str(), R_OK), 0)
		<< "the file is still readable";

	ASSERT_EQ(corconf_configure(), 0);
	EXPECT_EQ(count_log(kResetLine), 1u);
	EXPECT_EQ(read_file(file_), as_stored(kExpectedConfig));
	struct stat st;
	ASSERT_EQ(stat(old_.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, (off_t)content.size());
}

#endif  // !_WIN32

TEST_F(Corconf, DirectoryNamedConfigFails)
{
	make_folder();
	ASSERT_EQ(testutil::make_dir(file_), 0);

	EXPECT_EQ(corconf_configure(), EISDIR);
	EXPECT_EQ(count_log(kResetLine), 0u);
	EXPECT_EQ(count_log("corconf: could not write " + file_ + " (" +
			    strerror(EISDIR) + " [" + std::to_string(EISDIR) +
			    "])\n"),
		  1u);
	EXPECT_FALSE(exists(old_));
}

TEST_F(Corconf, FolderThatIsAFileFails)
{
	ASSERT_TRUE(write_file(folder_, "not a folder"));

	EXPECT_EQ(corconf_configure(), ENOTDIR);
	EXPECT_EQ(count_log("corconf: could not write " + file_ + " (" +
			    strerror(ENOTDIR) + " [" + std::to_string(ENOTDIR) +
			    "])\n"),
		  1u);
	EXPECT_EQ(read_file(folder_), "not a folder");
}

TEST_F(Corconf, FolderPathTooLong)
{
	// the home folder fits a 512-byte buffer, the configuration folder not
	std::string home = home_.path() + "/";
	home += std::string(500 - home.size(), 'h');
	ASSERT_EQ(home.size(), 500u);
	testutil::set_home(home);

	EXPECT_EQ(corconf_configure(), ENOMEM);
}

#ifndef _WIN32
// The mode bits of a path itself (a link is not followed); 0 if missing.
unsigned mode_of(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return 0;
	return st.st_mode & (S_IFMT | 07777);
}

// Every file the configuration writes is the user's alone, whatever the
// host's umask, and the folder stays 0700: a new folder, a reset file,
// and the installation's identity.
TEST_F(Corconf, FilesAreReadableByTheUserOnly)
{
	const mode_t umask_before =
		umask(0);  // the most open a host could have
	ASSERT_EQ(corconf_configure(), 0);
	EXPECT_EQ(mode_of(folder_), S_IFDIR | 0700u);
	EXPECT_EQ(mode_of(file_), S_IFREG | 0600u);
	EXPECT_EQ(mode_of(folder_ + "/uuid"), S_IFREG | 0600u);
	const std::string uuid = read_file(folder_ + "/uuid");
	EXPECT_EQ(uuid.size(), 36u) << uuid;
	EXPECT_EQ(std::count(uuid.begin(), uuid.end(), '-'), 4) << uuid;

	// an existing identity is kept; a reset writes a private file again
	ASSERT_TRUE(write_file(file_, "cor_version\t\tv1\n"));
	ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
	ASSERT_EQ(corconf_configure(), 0);
	umask(umask_before);
	EXPECT_EQ(read_file(file_), as_stored(kExpectedConfig));
	EXPECT_EQ(mode_of(file_), S_IFREG | 0600u);
	EXPECT_EQ(read_file(folder_ + "/uuid"), uuid);
	EXPECT_EQ(count_log(kResetLine), 1u);
}

// A link at the name of a file the configuration writes is replaced by
// the file, never written through: nothing appears at its target, also
// when the target is outside the configuration folder.
TEST_F(Corconf, DanglingLinksAreReplacedNotFollowed)
{
	make_folder();
	const std::string outside_config = home_ / "outside-config";
	const std::string outside_uuid = home_ / "outside-uuid";
	ASSERT_EQ(symlink(outside_config.c_str(), file_.c_str()), 0);
	ASSERT_EQ(symlink(outside_uuid.c_str(), (folder_ + "/uuid").c_str()),
		  0);

	ASSERT_EQ(corconf_configure(), 0);
	EXPECT_FALSE(exists(outside_config));
	EXPECT_FALSE(exists(outside_uuid));
	EXPECT_EQ(mode_of(file_), S_IFREG | 0600u);
	EXPECT_EQ(read_file(file_), as_stored(kExpectedConfig));
	EXPECT_EQ(mode_of(folder_ + "/uuid"), S_IFREG | 0600u);
	EXPECT_EQ(read_file(folder_ + "/uuid").size(), 36u);
	EXPECT_EQ(conf_config()->call.max_calls, 10u);
	// only the new files are in the folder (no temporary one is left)
	size_t entries = 0;
	for (const auto &e : std::filesystem::directory_iterator(folder_)) {
		(void)e;
		++entries;
	}
	EXPECT_EQ(entries, 2u);
}

// Whatever stands at `uuid` that is no regular file holding a UUID is
// replaced by one, never written through: a link's target keeps its bytes
// (a link to a UUID keeps that identity), a FIFO is not waited on, and a
// regular file holding a UUID is left as it is.
TEST_F(Corconf, TheIdentityIsNeverWrittenThroughALink)
{
	const std::string kUuid = "0123abcd-4567-89ef-0123-456789abcdef";
	const std::string notes = "my own notes, not an identity\n";
	struct Case {
		const char *name;
		const char *target;  // a file beside the folder; "" none
		std::string target_text;
		bool link;         // else a FIFO, or a regular file with text
		bool fifo;         //
		std::string kept;  // the identity afterwards; "" a new one
		const char *warning;
	} cases[] = {
		{"link to a user's file", "notes", notes, true, false, "",
		 "is not a regular file; it is replaced"},
		{"link to a UUID", "their-uuid", kUuid, true, false, kUuid,
		 "is not a regular file; it is replaced"},
		{"link to a folder", "a-folder", "", true, false, "",
		 "is not a regular file; it is replaced"},
		{"FIFO", "", "", false, true, "",
		 "is not a regular file; it is replaced"},
		{"regular file with a UUID", "", kUuid, false, false, kUuid,
		 nullptr},
		{"regular file with other text", "", notes, false, false, "",
		 nullptr},
	};
	make_folder();
	const std::string at = folder_ + "/uuid";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(at.c_str());
		const std::string target = home_ / c.target;
		if (c.link) {
			if (std::string(c.target) == "a-folder")
				ASSERT_EQ(0, mkdir(target.c_str(), 0700));
			else
				ASSERT_TRUE(write_file(target, c.target_text));
			ASSERT_EQ(0, symlink(target.c_str(), at.c_str()));
		} else if (c.fifo) {
			ASSERT_EQ(0, mkfifo(at.c_str(), 0600));
		} else {
			ASSERT_TRUE(write_file(at, c.target_text));
		}
		const std::string line =
			c.warning ? "corconf: " + at + " " + c.warning + "\n" :
				    "";
		const size_t warned = count_log(line);

		ASSERT_EQ(corconf_configure(), 0);

		EXPECT_EQ(S_IFREG, mode_of(at) & S_IFMT);
		const std::string uuid = read_file(at);
		EXPECT_EQ(36u, uuid.size()) << uuid;
		if (!c.kept.empty()) {
			EXPECT_EQ(c.kept, uuid);
		} else {
			EXPECT_NE(kUuid, uuid);
		}
		if (c.link && std::string(c.target) != "a-folder") {
			EXPECT_EQ(c.target_text, read_file(target));
		}
		if (c.warning) {
			EXPECT_EQ(warned + 1, count_log(line));
		}
		conf_close();
	}
}
#endif  // !_WIN32

// An identity that an editor saved with a line end (or blanks) after it
// is kept: the file is written back with the identity alone, which the
// engine's uuid module then takes; other text gets a new identity
TEST_F(Corconf, AnIdentityWithALineEndIsKept)
{
	const std::string kUuid = "0123abcd-4567-89ef-0123-456789abcdef";
	const struct {
		const char *name;
		std::string text;
		bool kept;
	} cases[] = {
		{"alone", kUuid, true},
		{"line end", kUuid + "\n", true},
		{"Windows line end", kUuid + "\r\n", true},
		{"blanks and two line ends", kUuid + " \t\n\n", true},
		{"a word after it", kUuid + "\nx", false},
		{"upper case", "0123ABCD-4567-89EF-0123-456789ABCDEF\n", false},
		{"too much after it", kUuid + std::string(20, '\n'), false},
	};
	make_folder();
	const std::string at = folder_ + CORPLAT_SEP "uuid";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(write_file(at, c.text));
		ASSERT_EQ(corconf_configure(), 0);
		ASSERT_EQ(0, exports_uuid.init());
		const std::string uuid = read_file(at);
		EXPECT_EQ(36u, uuid.size()) << uuid;
		if (c.kept) {
			EXPECT_EQ(kUuid, uuid);
		} else {
			EXPECT_NE(kUuid, uuid.substr(0, 36));
		}
		EXPECT_EQ(uuid, conf_config()->sip.uuid);
		if (exports_uuid.close)
			exports_uuid.close();
		conf_close();
	}
}

// What the configuration logs before the logging module has a file (a
// new identity here) reaches the log file once it has one
TEST_F(Corconf, LinesBeforeTheLogFileReachIt)
{
	make_folder();
	const std::string at = folder_ + CORPLAT_SEP "uuid";
	ASSERT_TRUE(write_file(at, "my notes\n"));
	ASSERT_EQ(corconf_configure(), 0);
	const std::string line = "corconf: generated new UUID in " + at + "\n";
	EXPECT_EQ(1u, count_log(line));

	ASSERT_EQ(0, exports_corlogging.init());
	exports_corlogging.close();
	const std::string log = read_file(folder_ + CORPLAT_SEP
					  "logs" CORPLAT_SEP "corvena.0.log");
	EXPECT_NE(std::string::npos,
		  log.find(" INFO  " + line.substr(0, line.size() - 1)))
		<< log;
	// once only, also at a later start without a new configure
	ASSERT_EQ(0, exports_corlogging.init());
	exports_corlogging.close();
	EXPECT_EQ(std::string::npos,
		  read_file(folder_ + CORPLAT_SEP "logs" CORPLAT_SEP
						  "corvena.0.log")
			  .find("generated new UUID"));
	conf_close();
}

TEST(CorconfText, SoftwareString)
{
#ifdef _WIN32
	EXPECT_STREQ(corconf_software(),
		     "Corvena v26.11.1-stable (x86_64/Windows)");
#else
	EXPECT_STREQ(corconf_software(),
		     "Corvena v26.11.1-stable (x86_64/Linux)");
#endif
	EXPECT_EQ(corconf_software(), corconf_software());
}

TEST(CorconfText, TemplatePrint)
{
	char buf[4096];
	ASSERT_GT(re_snprintf(buf, sizeof(buf), "%H", corconf_template_print,
			      nullptr),
		  0);
	// the printed template is the file without the engine's own keys
	const std::string printed = buf;
	EXPECT_EQ(printed, kExpectedConfig.substr(0, printed.size()));
	EXPECT_EQ(printed.size(), kExpectedConfig.find("# Engine settings"));
	EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 55);
}

}  // namespace
