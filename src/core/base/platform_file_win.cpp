/**
 * @file platform_file_win.cpp  Stored files, replaced all or nothing
 * (Windows form: a new file opened for this writer alone, flushed, and
 * renamed over the old name through its own handle), the removal of new
 * files a killed host left behind, and reads of regular files only. All
 * paths are UTF-8 and reach Windows through its wide-character functions.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <re.h>

#include "core/base/platform.h"
#include "core/base/platform_win.h"

namespace {

// The new file of a replacement is "<name>" kPartial "XXXXXX"
constexpr char kPartial[] = ".corvena-partial.";
constexpr wchar_t kPartialW[] = L".corvena-partial.";
constexpr size_t kPartialRandom = 6;
constexpr int kCreateTries = 8;

int last_errno() noexcept
{
	return corplat_errno_of(GetLastError());
}

// Renames the open file h to the wide path to, replacing what stands
// there, while h stays open: no cleaner can take the file in between.
int rename_handle(HANDLE h, const std::wstring &to) noexcept
{
	const size_t bytes = to.size() * sizeof(wchar_t);
	std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + bytes);
	auto *ri = reinterpret_cast<FILE_RENAME_INFO *>(buf.data());

	ri->ReplaceIfExists = TRUE;
	ri->RootDirectory = nullptr;
	ri->FileNameLength = static_cast<DWORD>(bytes);
	memcpy(ri->FileName, to.c_str(), bytes);

	if (!SetFileInformationByHandle(h, FileRenameInfo, ri,
					static_cast<DWORD>(buf.size())))
		return last_errno();
	return 0;
}

// Creates the new file for path, open for this writer alone (no sharing:
// a cleaner's open fails while it is written); 0 with the handle and its
// wide name, or an errno value
int create_partial(const std::wstring &path, HANDLE *hp,
		   std::wstring *name) noexcept
{
	static const wchar_t digits[] = L"abcdefghijklmnopqrstuvwxyz0123456789";

	for (int i = 0; i < kCreateTries; ++i) {
		*name = path + kPartialW;
		for (size_t k = 0; k < kPartialRandom; ++k)
			*name += digits[rand_u16() %
					(sizeof(digits) / sizeof(digits[0]) -
					 1)];

		// CREATE_NEW: never an existing file, never through a link
		const HANDLE h = CreateFileW(
			name->c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
			CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (h != INVALID_HANDLE_VALUE) {
			*hp = h;
			return 0;
		}
		if (GetLastError() != ERROR_FILE_EXISTS &&
		    GetLastError() != ERROR_ALREADY_EXISTS)
			return last_errno();
	}
	return EEXIST;
}

// Windows says "access denied" where a folder stands at the name and
// "path not found" where a file stands at the folder's name; the error
// then says what is in the way, as on Linux (EISDIR, ENOTDIR), so the log
// line and the page tell the user what to move
int what_is_in_the_way(const std::wstring &path, int err) noexcept
{
	if (err == EACCES) {
		const DWORD a = GetFileAttributesW(path.c_str());
		if (a != INVALID_FILE_ATTRIBUTES &&
		    (a & FILE_ATTRIBUTE_DIRECTORY))
			return EISDIR;
	} else if (err == ENOENT) {
		const size_t cut = path.find_last_of(L"\\/");
		if (cut == std::wstring::npos || cut == 0)
			return err;
		const DWORD a = GetFileAttributesW(path.substr(0, cut).c_str());
		if (a != INVALID_FILE_ATTRIBUTES &&
		    !(a & FILE_ATTRIBUTE_DIRECTORY))
			return ENOTDIR;
	}
	return err;
}

bool is_partial_name(const char *name) noexcept
{
	const char *at = strstr(name, kPartial);
	if (!at || at == name)
		return false;
	for (const char *next; (next = strstr(at + 1, kPartial));)
		at = next;
	return strlen(at + sizeof(kPartial) - 1) == kPartialRandom;
}

bool to_utf8(const wchar_t *w, std::string *out) noexcept
{
	const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0,
					  nullptr, nullptr);
	if (n <= 0)
		return false;
	out->assign(static_cast<size_t>(n), '\0');
	if (WideCharToMultiByte(CP_UTF8, 0, w, -1, out->data(), n, nullptr,
				nullptr) != n)
		return false;
	out->resize(static_cast<size_t>(n) - 1);
	return true;
}

}  // namespace

int corplat_write_file(const char *path, const void *data, size_t len) noexcept
{
	std::wstring w, tmp;

	if (!path || !*path || (!data && len))
		return EINVAL;
	if (!corplat_wide(path, &w))
		return EINVAL;

	HANDLE h = INVALID_HANDLE_VALUE;
	int err = create_partial(w, &h, &tmp);
	if (err)
		return what_is_in_the_way(w, err);

	const char *p = static_cast<const char *>(data);
	while (!err && len > 0) {
		const DWORD chunk =
			static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
		DWORD n = 0;
		if (!WriteFile(h, p, chunk, &n, nullptr) || n == 0)
			err = last_errno();
		p += n;
		len -= n;
	}
	if (!err && !FlushFileBuffers(h))
		err = last_errno();
	if (!err)
		err = rename_handle(h, w);
	if (err) {
		FILE_DISPOSITION_INFO del = {TRUE};
		(void)SetFileInformationByHandle(h, FileDispositionInfo, &del,
						 sizeof(del));
	}
	CloseHandle(h);

	return err ? what_is_in_the_way(w, err) : 0;
}

int corplat_write_text(const char *path, const char *text) noexcept
{
	if (!text)
		return EINVAL;

	std::string crlf;
	for (const char *p = text; *p; ++p) {
		if (*p == '\n')
			crlf += '\r';
		crlf += *p;
	}

	return corplat_write_file(path, crlf.data(), crlf.size());
}

int corplat_rename_noreplace(const char *from, const char *to) noexcept
{
	std::wstring wf, wt;

	if (!from || !to)
		return EINVAL;
	if (!corplat_wide(from, &wf) || !corplat_wide(to, &wt))
		return EINVAL;

	return MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_WRITE_THROUGH) ?
		       0 :
		       last_errno();
}

int corplat_rename(const char *from, const char *to) noexcept
{
	std::wstring wf, wt;

	if (!from || !to)
		return EINVAL;
	if (!corplat_wide(from, &wf) || !corplat_wide(to, &wt))
		return EINVAL;

	return MoveFileExW(wf.c_str(), wt.c_str(),
			   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ?
		       0 :
		       last_errno();
}

int corplat_remove(const char *path) noexcept
{
	std::wstring w;

	if (!path)
		return EINVAL;
	if (!corplat_wide(path, &w))
		return EINVAL;

	return DeleteFileW(w.c_str()) ? 0 : last_errno();
}

/*
 * A new file that can be opened with no sharing belongs to no running
 * writer (a writer keeps it open, unshared, until it is renamed): it is
 * deleted through that open. A link or a folder with such a name is left
 * alone.
 */
unsigned corplat_remove_stale_writes(const char *folder) noexcept
{
	std::wstring w;
	unsigned removed = 0;

	if (!folder || !corplat_wide(folder, &w))
		return 0;

	WIN32_FIND_DATAW fd;
	const HANDLE find = FindFirstFileW((w + L"\\*").c_str(), &fd);
	if (find == INVALID_HANDLE_VALUE)
		return 0;

	do {
		std::string name;
		if (!to_utf8(fd.cFileName, &name) ||
		    !is_partial_name(name.c_str()) ||
		    (fd.dwFileAttributes &
		     (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
			continue;

		const std::wstring full = w + L"\\" + fd.cFileName;
		const HANDLE h = CreateFileW(
			full.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
			FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
		if (h == INVALID_HANDLE_VALUE)
			continue;

		FILE_DISPOSITION_INFO del = {TRUE};
		if (SetFileInformationByHandle(h, FileDispositionInfo, &del,
					       sizeof(del)))
			++removed;
		CloseHandle(h);
	} while (FindNextFileW(find, &fd));

	FindClose(find);
	return removed;
}

int corplat_open_regular(const char *path, bool follow_links, int *fdp,
			 unsigned long long *size) noexcept
{
	std::wstring w;

	if (!path || !fdp)
		return EINVAL;
	if (!corplat_wide(path, &w))
		return EINVAL;

	if (!follow_links) {
		const DWORD attr = GetFileAttributesW(w.c_str());
		if (attr != INVALID_FILE_ATTRIBUTES &&
		    (attr & FILE_ATTRIBUTE_REPARSE_POINT))
			return ELOOP;
	}

	const DWORD attr = GetFileAttributesW(w.c_str());
	if (attr != INVALID_FILE_ATTRIBUTES &&
	    (attr & FILE_ATTRIBUTE_DIRECTORY))
		return kCorplatNotRegular;

	// shared with readers, writers and renames (a writer replaces the
	// file by renaming a new one over it, the log rotation moves it), not
	// inherited by programs the host starts
	const HANDLE h = CreateFileW(
		w.c_str(), GENERIC_READ,
		FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
		OPEN_EXISTING,
		follow_links ? FILE_ATTRIBUTE_NORMAL :
			       FILE_FLAG_OPEN_REPARSE_POINT,
		nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return last_errno();

	// a disk file, no device, pipe or folder
	BY_HANDLE_FILE_INFORMATION info;
	int err = 0;
	if (GetFileType(h) != FILE_TYPE_DISK ||
	    !GetFileInformationByHandle(h, &info) ||
	    (info.dwFileAttributes &
	     (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
		err = kCorplatNotRegular;
	if (err) {
		CloseHandle(h);
		return err;
	}

	// binary: the bytes as stored
	const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h),
				       _O_RDONLY | _O_BINARY);
	if (fd < 0) {
		CloseHandle(h);
		return EMFILE;
	}
	const unsigned long long file_size =
		(static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
		info.nFileSizeLow;

	*fdp = fd;
	if (size)
		*size = file_size;
	return 0;
}

int corplat_read(int fd, void *buf, size_t len, size_t *got) noexcept
{
	if (!got)
		return EINVAL;

	const int n =
		_read(fd, buf,
		      static_cast<unsigned>(std::min<size_t>(len, 1u << 30)));
	if (n < 0)
		return errno ? errno : EIO;

	*got = static_cast<size_t>(n);
	return 0;
}

void corplat_close(int fd) noexcept
{
	(void)_close(fd);
}

int corplat_lock_take(const char *path, unsigned wait_ms,
		      CorplatLock *lock) noexcept
{
	if (!path || !lock)
		return EINVAL;

	lock->handle = -1;

	std::wstring w;
	if (!corplat_wide(path, &w))
		return EINVAL;

	// an own handle of the lock file: its lock belongs to this handle,
	// so two engines in one process exclude each other as well; a
	// reparse point (a link) is opened as itself and refused
	HANDLE h = CreateFileW(
		w.c_str(), GENERIC_READ | GENERIC_WRITE,
		FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
		OPEN_ALWAYS,
		FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
		h = CreateFileW(w.c_str(), GENERIC_READ,
				FILE_SHARE_READ | FILE_SHARE_WRITE |
					FILE_SHARE_DELETE,
				nullptr, OPEN_EXISTING,
				FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return last_errno();

	if (GetFileType(h) != FILE_TYPE_DISK ||
	    (GetFileAttributesW(w.c_str()) &
	     (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
		CloseHandle(h);
		return kCorplatNotRegular;
	}

	// another holder only reads, merges and writes a small file
	constexpr unsigned kPollMs = 5;
	for (unsigned waited = 0;; waited += kPollMs) {
		OVERLAPPED ov{};
		if (LockFileEx(h,
			       LOCKFILE_EXCLUSIVE_LOCK |
				       LOCKFILE_FAIL_IMMEDIATELY,
			       0, 1, 0, &ov))
			break;
		const DWORD e = GetLastError();
		if (e != ERROR_LOCK_VIOLATION || waited >= wait_ms) {
			CloseHandle(h);
			return e == ERROR_LOCK_VIOLATION ? EBUSY :
							   corplat_errno_of(e);
		}
		Sleep(kPollMs);
	}

	lock->handle = reinterpret_cast<long long>(h);
	return 0;
}

int corplat_held(int fd) noexcept
{
	// a file held without sharing fails its open (a sharing violation)
	(void)fd;
	return 0;
}

void corplat_lock_give(CorplatLock *lock) noexcept
{
	if (!lock || lock->handle == -1)
		return;

	// closing the only handle of it releases the lock
	CloseHandle(reinterpret_cast<HANDLE>(lock->handle));
	lock->handle = -1;
}
