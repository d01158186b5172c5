// The logging module's start while another program holds the last run's
// corvena.0.log, under wine with a holder program of the tests' own
// (log_holder.cpp): a follower that shares reading and writing but not
// deleting keeps the file from moving, and the new run appends to it; a
// reader that shares reading only refuses writers too, and the new run
// writes the next number. Either way the last run's lines are kept and
// the new run logs.
#include <gtest/gtest.h>

// the engine's headers take winsock2.h, which must come before windows.h
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include <re.h>
#include <baresip.h>

#include "core/base/platform.h"
#include "core/base/platform_win.h"
#include "win_files.h"
#include "modules/corlogging/corlogging.h"

namespace {

using wintest::put;
using wintest::read_all;
using wintest::wide;

// log_holder.exe, beside this program, holding path until it is ended
class Holder {
public:
	bool start(const char *mode, const std::string &path)
	{
		wchar_t self[MAX_PATH];
		const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
		std::wstring exe(self, n);
		exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) +
		      L"win_log_holder.exe";

		SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
		HANDLE in_r, out_w;
		if (!CreatePipe(&in_r, &in_w_, &sa, 0) ||
		    !CreatePipe(&out_r_, &out_w, &sa, 0))
			return false;
		SetHandleInformation(in_w_, HANDLE_FLAG_INHERIT, 0);
		SetHandleInformation(out_r_, HANDLE_FLAG_INHERIT, 0);

		STARTUPINFOW si{};
		si.cb = sizeof(si);
		si.dwFlags = STARTF_USESTDHANDLES;
		si.hStdInput = in_r;
		si.hStdOutput = out_w;
		si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
		std::wstring cmd = L"\"" + exe + L"\" " + wide(mode) + L" \"" +
				   wide(path) + L"\"";
		const bool ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr,
					       nullptr, TRUE, 0, nullptr,
					       nullptr, &si, &pi_);
		CloseHandle(in_r);
		CloseHandle(out_w);
		if (!ok)
			return false;

		// it says "held" once the file is open (its text stream ends
		// the line in CR LF)
		std::string said;
		char buf[64];
		DWORD got = 0;
		while (said.find('\n') == std::string::npos &&
		       ReadFile(out_r_, buf, sizeof(buf), &got, nullptr) && got)
			said.append(buf, got);
		return said.rfind("held", 0) == 0;
	}

	void stop()
	{
		if (in_w_) {
			CloseHandle(in_w_);
			in_w_ = nullptr;
		}
		if (pi_.hProcess) {
			WaitForSingleObject(pi_.hProcess, 30000);
			CloseHandle(pi_.hProcess);
			CloseHandle(pi_.hThread);
			pi_ = {};
		}
		if (out_r_) {
			CloseHandle(out_r_);
			out_r_ = nullptr;
		}
	}

	~Holder() { stop(); }

private:
	HANDLE in_w_ = nullptr, out_r_ = nullptr;
	PROCESS_INFORMATION pi_{};
};

char g_conf_path[MAX_PATH * 3];  // the engine keeps a copy

class LogRotation : public ::testing::Test {
protected:
	void SetUp() override
	{
		wchar_t tmp[MAX_PATH];
		ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
		std::wstring dir = std::wstring(tmp) + L"corvena-logs-" +
				   std::to_wstring(GetCurrentProcessId()) +
				   L"-" + std::to_wstring(GetTickCount64());
		ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
		char utf8[sizeof(g_conf_path)];
		ASSERT_GT(WideCharToMultiByte(CP_UTF8, 0, dir.c_str(), -1, utf8,
					      sizeof(utf8), nullptr, nullptr),
			  0);
		folder_ = utf8;
		snprintf(g_conf_path, sizeof(g_conf_path), "%s", utf8);
		ASSERT_EQ(0, libre_init());
		log_enable_stdout(false);
		conf_path_set(g_conf_path);
		logs_ = folder_ + "\\logs";
		ASSERT_TRUE(CreateDirectoryW(wide(logs_).c_str(), nullptr));
	}

	void TearDown() override
	{
		exports_corlogging.close();
		libre_close();
	}

	std::string file(unsigned n) const
	{
		return logs_ + "\\corvena." + std::to_string(n) + ".log";
	}

	std::string folder_, logs_;
};

// What stands at each number after a start while the holder holds file
// 0, and after the next start once it has let go
TEST_F(LogRotation, TheLastRunsLogIsKeptAndTheNewRunLogs)
{
	const std::string previous = "previous run\r\n";
	const std::string before = "run before\r\n";
	struct Case {
		const char *mode;
		int number;  // the new run's file
		bool appended;
	} cases[] = {
		{"follow", 0, true},
		{"read", 1, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.mode);
		for (unsigned n = 0; n < CORLOGGING_FILES; ++n)
			(void)DeleteFileW(wide(file(n)).c_str());
		ASSERT_TRUE(put(file(0), previous));
		ASSERT_TRUE(put(file(1), before));

		Holder holder;
		ASSERT_TRUE(holder.start(c.mode, file(0)));

		ASSERT_EQ(0, exports_corlogging.init());
		EXPECT_EQ(c.number, corlogging_number());
		info("the new run\n");
		exports_corlogging.close();
		holder.stop();

		const std::string log0 = read_all(file(0));
		const std::string mine = read_all(file(c.number));
		EXPECT_NE(std::string::npos,
			  mine.find(" INFO  corlogging: started ("))
			<< mine;
		EXPECT_NE(std::string::npos,
			  mine.find(" INFO  the new run\r\n"));
		if (c.appended) {
			EXPECT_EQ(0u, log0.find(previous + "20")) << log0;
			EXPECT_EQ(before, read_all(file(1)));
			EXPECT_EQ("<missing>", read_all(file(2)));
		} else {
			EXPECT_EQ(previous, log0);
			EXPECT_EQ(before, read_all(file(2)));
		}

		// the next start, with nobody holding anything, moves all up
		const std::string last = read_all(file(c.number));
		ASSERT_EQ(0, exports_corlogging.init());
		EXPECT_EQ(0, corlogging_number());
		exports_corlogging.close();
		EXPECT_EQ(c.appended ? last : previous, read_all(file(1)));
		EXPECT_EQ(c.appended ? before : last, read_all(file(2)));
	}
}

}  // namespace
