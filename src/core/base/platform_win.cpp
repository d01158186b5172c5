/**
 * @file platform_win.cpp  Windows form of the platform layer: the
 * application-data folder, log files, the clock, the system's name.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <re.h>

#include "core/base/platform.h"
#include "core/base/platform_win.h"

bool corplat_wide(const char *s, std::wstring *out) noexcept
{
	if (!s || !out)
		return false;

	const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1,
					  nullptr, 0);
	if (n <= 0)
		return false;

	out->assign(static_cast<size_t>(n), L'\0');
	if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1,
				out->data(), n) != n)
		return false;

	out->resize(static_cast<size_t>(n) - 1);
	return true;
}

int corplat_errno_of(unsigned long winerr) noexcept
{
	switch (winerr) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_DRIVE:
		return ENOENT;
	case ERROR_ACCESS_DENIED:
		return EACCES;
	case ERROR_SHARING_VIOLATION:
	case ERROR_LOCK_VIOLATION:
		return EBUSY;
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return ENOSPC;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		return ENOMEM;
	case ERROR_FILENAME_EXCED_RANGE:
		return ENAMETOOLONG;
	case ERROR_INVALID_NAME:
	case ERROR_INVALID_PARAMETER:
		return EINVAL;
	case ERROR_DIRECTORY:
		return ENOTDIR;
	case ERROR_CANT_RESOLVE_FILENAME:
		return ELOOP;
	default:
		return EIO;
	}
}

/*
 * The roaming application-data folder (the engine library asks the shell
 * for it, creates it if missing, and gives it as UTF-8).
 */
int corplat_gethome(char *buf, size_t sz) noexcept
{
	if (!buf || !sz)
		return EINVAL;

	return fs_gethome(buf, sz);
}

namespace {

// True when a link (any reparse point) stands at the path
bool is_link(const std::wstring &w) noexcept
{
	const DWORD attr = GetFileAttributesW(w.c_str());
	return attr != INVALID_FILE_ATTRIBUTES &&
	       (attr & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

/*
 * Log files: a handle that shares reading only, so others may read the
 * current file while no other engine can write into it or move it; a
 * second open for writing fails at once (a sharing violation: EBUSY) and
 * leaves the file as it was. A new file is created new; a file appended
 * to is opened as it stands (a link at the name is refused). The stream
 * is a text stream, its lines ending in CR LF. The file inherits the
 * folder's permissions, which are the user's.
 */
int corplat_log_open(FILE **fp, const char *path, bool append,
		     unsigned long long *size) noexcept
{
	std::wstring w;

	if (!fp || !path)
		return EINVAL;
	if (!corplat_wide(path, &w))
		return EINVAL;
	if (is_link(w))
		return append ? ELOOP : EEXIST;

	const HANDLE h =
		CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
			    append ? OPEN_EXISTING : CREATE_NEW,
			    FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		const DWORD e = GetLastError();
		if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION)
			return EBUSY;
		const DWORD attr = GetFileAttributesW(w.c_str());
		if (e == ERROR_ACCESS_DENIED &&
		    attr != INVALID_FILE_ATTRIBUTES &&
		    (attr & FILE_ATTRIBUTE_DIRECTORY))
			return append ? kCorplatNotRegular : EEXIST;
		return corplat_errno_of(e);
	}

	LARGE_INTEGER bytes{};
	if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &bytes)) {
		CloseHandle(h);
		return kCorplatNotRegular;
	}

	const int fd =
		_open_osfhandle(reinterpret_cast<intptr_t>(h),
				_O_WRONLY | _O_TEXT | (append ? _O_APPEND : 0));
	if (fd < 0) {
		CloseHandle(h);
		return EMFILE;
	}
	FILE *f = _fdopen(fd, append ? "at" : "wt");
	if (!f) {
		(void)_close(fd);
		return errno ? errno : EIO;
	}

	*fp = f;
	if (size)
		*size = static_cast<unsigned long long>(bytes.QuadPart);
	return 0;
}

/*
 * Asks whether another engine writes the file: an open that asks for
 * writing, sharing reading and writing, fails with a sharing violation
 * exactly while another open denies writing. It is closed at once.
 */
bool corplat_log_held(const char *path) noexcept
{
	std::wstring w;

	if (!corplat_wide(path, &w))
		return false;

	const HANDLE h = CreateFileW(
		w.c_str(), FILE_APPEND_DATA,
		FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
		OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return GetLastError() == ERROR_SHARING_VIOLATION;

	CloseHandle(h);
	return false;
}

/*
 * A file that a reader keeps open without sharing deletion cannot move:
 * an open for deleting, sharing everything, then fails with a sharing
 * violation. Such a reader that also refuses writers counts as held.
 */
CorplatLogState corplat_log_state(const char *path) noexcept
{
	std::wstring w;

	if (!path || !corplat_wide(path, &w) ||
	    GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES)
		return CorplatLogState::absent;

	if (corplat_log_held(path))
		return CorplatLogState::held;

	const HANDLE h = CreateFileW(
		w.c_str(), DELETE,
		FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
		OPEN_EXISTING,
		FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
		nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return GetLastError() == ERROR_SHARING_VIOLATION ?
			       CorplatLogState::stuck :
			       CorplatLogState::free;

	CloseHandle(h);
	return CorplatLogState::free;
}

int corplat_localtime(struct tm *tm) noexcept
{
	if (!tm)
		return EINVAL;

	const __time64_t now = _time64(nullptr);
	if (now == static_cast<__time64_t>(-1))
		return EIO;

	return _localtime64_s(tm, &now);
}

int corplat_os_name(char *buf, size_t sz) noexcept
{
	static const char name[] = "Windows";

	if (!buf || !sz)
		return EINVAL;
	if (sizeof(name) > sz)
		return ENOMEM;

	memcpy(buf, name, sizeof(name));
	return 0;
}

void corplat_wipe(void *p, size_t n) noexcept
{
	if (p && n)
		SecureZeroMemory(p, n);
}

uintptr_t corplat_thread_id() noexcept
{
	// read from the thread's own block, no call into the system
	return static_cast<uintptr_t>(GetCurrentThreadId());
}

int corplat_media_thread(const char *name) noexcept
{
	// Windows 10 1607 and later (and wine, which hands the name on to
	// the system it runs on); looked up, as the toolchain's headers do
	// not declare it
	using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
	const auto set_description =
		reinterpret_cast<SetDescription>(reinterpret_cast<void *>(
			GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
				       "SetThreadDescription")));
	std::wstring wname;
	if (set_description && name && corplat_wide(name, &wname))
		(void)set_description(GetCurrentThread(), wname.c_str());

	if (!SetThreadPriority(GetCurrentThread(),
			       THREAD_PRIORITY_ABOVE_NORMAL))
		return GetLastError() == ERROR_ACCESS_DENIED ? EPERM : EIO;
	return 0;
}
