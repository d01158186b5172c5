// Holds a file open as another program would while the tests run: with
// "follow" it shares reading and writing but not deleting (as a follower
// of a log file does, PowerShell's Get-Content -Wait or any .NET reader
// with FileShare.ReadWrite), with "read" it shares reading only. Says
// "held" on its output once the file is open, and lets go when its input
// ends.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

int main()
{
	int argc = 0;
	wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
	if (!argv || argc != 3)
		return 2;

	const bool follow = wcscmp(argv[1], L"follow") == 0;
	const HANDLE h = CreateFileW(
		argv[2], GENERIC_READ,
		follow ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ,
		nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		printf("failed %lu\n", GetLastError());
		return 1;
	}
	fputs("held\n", stdout);
	fflush(stdout);

	char c;
	while (fread(&c, 1, 1, stdin) == 1) {
	}
	CloseHandle(h);
	return 0;
}
