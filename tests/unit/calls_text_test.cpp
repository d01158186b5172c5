// The parts of calls and accounts that need no engine: error texts, texts made
// valid UTF-8 and cut between characters, the SIP trace's masking of
// credentials, and the account strings the engine reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/mem_ref.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_text.h"

namespace {

TEST(CallsText, ErrorTextsWithTheirNumber)
{
	// the engine's "%m": the C library's message, a blank and the
	// number in square brackets, as the dial error notice shows it
	char buf[96];
	ASSERT_GT(re_snprintf(buf, sizeof(buf), "%m", EINVAL), 0);
	EXPECT_EQ(std::string(strerror(EINVAL)) + " [22]", buf);
	ASSERT_GT(re_snprintf(buf, sizeof(buf), "x: %m", ENOMEM), 0);
	EXPECT_EQ("x: " + std::string(strerror(ENOMEM)) + " [12]", buf);
}

// The page's words for an error number are the log's, without the
// number: on Windows too, where the C runtime's strerror says "Unknown
// error" beyond its first few numbers (ELOOP comes from the platform
// layer's link checks)
TEST(CallsText, ErrorWordsForThePageAreTheLogs)
{
	const struct {
		int err;
		const char *words;  // nullptr: as the log says
	} cases[] = {
		{ELOOP, "Too many levels of symbolic links"},
		{ECONNREFUSED, "Connection refused"},
		{ETIMEDOUT, "Connection timed out"},
		{ENOTSUP, "Operation not supported"},
		{EOVERFLOW, "Value too large for defined data type"},
		{ENOSPC, nullptr},
		{EBUSY, nullptr},
		{EACCES, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		char buf[128], log[160];
		const std::string words =
			webapp_error_words(c.err, buf, sizeof(buf));
		ASSERT_GT(re_snprintf(log, sizeof(log), "%m", c.err), 0);
		EXPECT_EQ(std::string(log),
			  words + " [" + std::to_string(c.err) + "]");
		if (c.words) {
			EXPECT_EQ(c.words, words);
		}
		EXPECT_EQ(std::string::npos, words.find("Unknown error"));
	}
}

TEST(CallsText, Utf8MadeValidAndCutBetweenCharacters)
{
	struct Case {
		std::string in, out;
	};
	const std::vector<Case> cases = {
		{"sip:plain@x", "sip:plain@x"},
		{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99",
		 "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},
		{"a\xFF"
		 "b",
		 "a\xEF\xBF\xBD"
		 "b"},                                     // not a lead byte
		{"a\xC3", "a\xEF\xBF\xBD"},                // cut off at the end
		{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
		{"\xED\xA0\x80",
		 "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
		{"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF"
				     "\xBF\xBD"},  // beyond U+10FFFF
		{"\"quote\\ \x01",
		 "\"quote\\ \x01"},  // the encoder escapes these
	};
	for (const auto &c : cases) {
		char *out = nullptr;
		ASSERT_EQ(0, webapp_utf8_dup(&out, c.in.c_str()));
		EXPECT_EQ(c.out, out) << c.in;
		mem_deref(out);
	}
	char *none = nullptr;
	ASSERT_EQ(0, webapp_utf8_dup(&none, nullptr));
	EXPECT_STREQ("", none);
	mem_deref(none);

	char text[] = "ab\xE2\x82\xAC"
		      "cd";
	EXPECT_EQ(2u, webapp_utf8_cut(text, 4));  // not inside the euro sign
	EXPECT_STREQ("ab", text);
	char whole[] = "ab\xE2\x82\xAC";
	EXPECT_EQ(5u, webapp_utf8_cut(whole, 5));
	EXPECT_STREQ("ab\xE2\x82\xAC", whole);
}

// A frame's bytes (no NUL end, any byte) checked and repaired within
// their length: a sequence the length cuts is no sequence
TEST(CallsText, FrameBytesRepairedWithinTheirLength)
{
	struct Case {
		std::string in;
		size_t len;  // kAll: the whole text
		std::string out;
	};
	constexpr size_t kAll = std::string::npos;
	const std::vector<Case> cases = {
		{"{\"a\":\"caf\xC3\xA9\"}", kAll, "{\"a\":\"caf\xC3\xA9\"}"},
		{"{\"u\":\"M\xFCller\"}", kAll,
		 "{\"u\":\"M\xEF\xBF\xBDller\"}"},
		{"a\xC3\xA9", 2, "a\xEF\xBF\xBD"},
		{"\xE2\x82\xAC", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
		{"\xF0\x9F\x8E\x99", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
		{std::string("a\0\xFF", 3), 3,
		 std::string("a\0\xEF\xBF\xBD", 5)},
		{"", 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		const size_t len = std::min(c.len, c.in.size());
		EXPECT_EQ(c.out == c.in.substr(0, len),
			  webapp_utf8_valid(c.in.data(), len));
		Ref<struct mbuf> mb(mbuf_alloc(2));
		ASSERT_EQ(0, mbuf_write_str(mb.get(), "<"));
		ASSERT_EQ(0, webapp_utf8_repair(mb.get(), c.in.data(), len));
		EXPECT_EQ("<" + c.out,
			  std::string(reinterpret_cast<char *>(mb->buf),
				      mb->end));
	}
	EXPECT_TRUE(webapp_utf8_valid(nullptr, 0));
	EXPECT_EQ(EINVAL, webapp_utf8_repair(nullptr, "a", 1));
}

std::string mask(const std::string &msg, size_t size = 8192)
{
	std::vector<char> out(size);
	const size_t n = webapp_sip_trace_mask(
		out.data(), out.size(),
		reinterpret_cast<const uint8_t *>(msg.data()), msg.size());
	return std::string(out.data(), n);
}

TEST(CallsText, TraceMasksCredentialsOnly)
{
	const std::string msg =
		"REGISTER sip:127.0.0.1 SIP/2.0\r\n"
		"Via: SIP/2.0/UDP 127.0.0.1:5060\r\n"
		"Authorization: Digest username=\"1001\", "
		"response=\"0123abcd\"\r\n"
		"proxy-authorization : Digest username=\"1001\",\r\n"
		"  response=\"feedbeef\"\r\n"
		"X-Authorization-Note: kept\r\n"
		"Content-Length: 31\r\n"
		"\r\n"
		"Authorization: body stays as is";
	const std::string want = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
				 "Via: SIP/2.0/UDP 127.0.0.1:5060\r\n"
				 "Authorization: [masked]\r\n"
				 "proxy-authorization : [masked]\r\n"
				 "X-Authorization-Note: kept\r\n"
				 "Content-Length: 31\r\n"
				 "\r\n"
				 "Authorization: body stays as is";
	EXPECT_EQ(want, mask(msg));
	// bare line feeds, and a message cut in the middle of the field
	EXPECT_EQ("INVITE x SIP/2.0\nAuthorization: [masked]\n",
		  mask("INVITE x SIP/2.0\nAuthorization: Digest a=\"b\"\n"));
	EXPECT_EQ("INVITE x SIP/2.0\r\nAuthorization: [masked]",
		  mask("INVITE x SIP/2.0\r\nAuthorization: Dig"));
	// never more than the room given
	EXPECT_EQ(10u, mask(msg, 10).size());
	EXPECT_EQ(0u, webapp_sip_trace_mask(nullptr, 0, nullptr, 0));
}

TEST(CallsText, AccountStrings)
{
	char buf[512];
	ASSERT_GT(webapp_account_string(buf, sizeof(buf), "U", "D", "udp",
					"secret", ";regint=600;medianat=ice",
					false, false),
		  0);
	EXPECT_STREQ("<sip:U@D;transport=udp>;auth_pass=secret;;regint=600;"
		     "medianat=ice",
		     buf);
	ASSERT_GT(webapp_account_string(buf, sizeof(buf), "U", "D", "tcp",
					"secret", "", false, false),
		  0);
	EXPECT_STREQ("<sip:U@D;transport=tcp>;auth_pass=secret;", buf);
	ASSERT_GT(webapp_account_string(buf, sizeof(buf), "U", "D", "tls",
					"secret", "answermode=auto", true,
					false),
		  0);
	EXPECT_STREQ("<sip:quick-U@D;transport=tls>;auth_pass=secret;"
		     "answermode=auto;rtcp_mux=yes",
		     buf);
	// what the log gets: no password
	ASSERT_GT(webapp_account_string(buf, sizeof(buf), "U", "D", "tls",
					"secret", "answermode=auto", true,
					true),
		  0);
	EXPECT_STREQ(
		"<sip:quick-U@D;transport=tls>;answermode=auto;rtcp_mux=yes",
		buf);
	// the longest strings fit the 512-byte text
	const std::string u(49, 'u'), d(49, 'd'), p(49, 'p'), prm(299, 'x');
	EXPECT_EQ(479, webapp_account_string(buf, sizeof(buf), u.c_str(),
					     d.c_str(), "udp", p.c_str(),
					     prm.c_str(), false, false));
	EXPECT_EQ(498, webapp_account_string(buf, sizeof(buf), u.c_str(),
					     d.c_str(), "udp", p.c_str(),
					     prm.c_str(), true, false));
}

}  // namespace
