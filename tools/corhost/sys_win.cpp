/*
 * Implements the same calls on Windows, built only under _WIN32. Every path enters the
 * wide-character API through wide and comes back through utf8, so callers see UTF-8 throughout.
 * Stop requests come through a console control handler, and the audio thread joins the multimedia
 * scheduler's Pro Audio task.
 */
#ifdef _WIN32
#include "corhost/sys.h"

#include <windows.h>
#include <avrt.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace corhost::sys {

const char kSep[] = "\\";

namespace {

std::wstring wide(const std::string &s)
{
	// With an input length of -1 the first pass returns a size that counts the terminator; the
	// string is sized to it, filled, then cut by one so the terminator is not kept. A failed
	// conversion gives an empty string.
	const int n =
		MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
	if (n <= 0)
		return std::wstring();
	std::wstring w(static_cast<size_t>(n), L'\0');
	MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
	w.resize(static_cast<size_t>(n) - 1);
	return w;
}

std::string utf8(const wchar_t *w)
{
	// The same two passes, from wide characters back to UTF-8.
	const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0,
					  nullptr, nullptr);
	if (n <= 0)
		return std::string();
	std::string s(static_cast<size_t>(n), '\0');
	WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
	s.resize(static_cast<size_t>(n) - 1);
	return s;
}

}  // namespace

void *load_library(const std::string &path, std::string *err)
{
	// LOAD_WITH_ALTERED_SEARCH_PATH, given a full path, makes the DLL's own folder be searched for
	// its dependencies.
	HMODULE h = LoadLibraryExW(wide(path).c_str(), nullptr,
				   LOAD_WITH_ALTERED_SEARCH_PATH);
	if (!h && err)
		*err = "LoadLibrary failed: " + path + " (error " +
		       std::to_string(GetLastError()) + ")";
	return reinterpret_cast<void *>(h);
}

void *symbol(void *lib, const char *name)
{
	return reinterpret_cast<void *>(
		GetProcAddress(static_cast<HMODULE>(lib), name));
}

void unload_library(void *lib)
{
	FreeLibrary(static_cast<HMODULE>(lib));
}

std::string exe_dir()
{
	wchar_t buf[MAX_PATH * 4];
	const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
	// GetModuleFileNameW truncates when the buffer is short, so a return that fills it counts as
	// failure; both separators are looked for.
	if (!n || n >= MAX_PATH * 4)
		return ".";
	std::string s = utf8(buf);
	const size_t slash = s.find_last_of("\\/");
	return slash == std::string::npos ? "." : s.substr(0, slash);
}

bool file_exists(const std::string &p)
{
	const DWORD a = GetFileAttributesW(wide(p).c_str());
	// A missing path gives INVALID_FILE_ATTRIBUTES; folders do not count.
	return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string real_path(const std::string &p)
{
	wchar_t buf[MAX_PATH * 4];
	const DWORD n =
		GetFullPathNameW(wide(p).c_str(), MAX_PATH * 4, buf, nullptr);
	// On a short buffer GetFullPathNameW returns the size it needs, so only a value below the
	// buffer means buf holds the path; links are not resolved and the path need not exist.
	return n && n < MAX_PATH * 4 ? utf8(buf) : p;
}

int make_dir(const std::string &p)
{
	if (CreateDirectoryW(wide(p).c_str(), nullptr))
		return 0;
	// Mapped to errno values to match the POSIX version: EEXIST for a folder already there, EIO
	// for every other failure.
	return GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EIO;
}

FILE *open_file(const std::string &p)
{
	return _wfopen(wide(p).c_str(), L"r");
}

std::string app_data_dir()
{
	PWSTR w = nullptr;
	std::string s;
	if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &w) ==
	    S_OK)
		s = utf8(w);
	// Freed whether or not the call succeeded; w is nullptr when nothing was handed back.
	CoTaskMemFree(w);
	return s;
}

namespace {
void (*g_on_stop)() = nullptr;
BOOL WINAPI on_ctrl(DWORD)
{
	if (g_on_stop)
		g_on_stop();
	// TRUE marks the event as handled, so Windows does not end the process at once.
	return TRUE;
}
}  // namespace

void on_stop_request(void (*on_stop)())
{
	g_on_stop = on_stop;
	// g_on_stop keeps only the latest function, while each call adds the handler again.
	SetConsoleCtrlHandler(on_ctrl, TRUE);
}

std::string raise_audio_priority()
{
	// the task a DAW's audio thread joins (its handle is given back when
	// the thread ends), then the highest priority of its class
	DWORD task = 0;
	const bool pro_audio =
		AvSetMmThreadCharacteristicsW(L"Pro Audio", &task) != nullptr;
	// The error is read before SetThreadPriority can overwrite it.
	const DWORD task_err = pro_audio ? 0 : GetLastError();
	const bool critical = SetThreadPriority(GetCurrentThread(),
						THREAD_PRIORITY_TIME_CRITICAL);
	std::string got = pro_audio ? "Pro Audio" :
				      "no Pro Audio task (error " +
					      std::to_string(task_err) + ")";
	got += critical ? ", time-critical" :
			  ", normal priority (error " +
				  std::to_string(GetLastError()) + ")";
	return got;
}

void name_thread(const char *name)
{
	// Windows 10 1607 and later (and wine); looked up, as the
	// toolchain's headers do not declare it
	using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
	const auto set =
		reinterpret_cast<SetDescription>(reinterpret_cast<void *>(
			GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
				       "SetThreadDescription")));
	// Where the function is absent the thread simply stays unnamed.
	if (set)
		(void)set(GetCurrentThread(), wide(name).c_str());
}

}  // namespace corhost::sys
#endif
