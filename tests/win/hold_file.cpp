// hold-file PATH READY STOP: a program of another process that opens the
// file at PATH for reading and shares it with nobody (as a backup, sync or
// security tool may), writes the file READY once it holds it, and lets go
// when the file STOP appears. Exit status 0, or 1 when PATH cannot be
// opened. Built for the wine tests of files held at the engine's start.
#include <windows.h>

#include <string>

namespace {

std::wstring wide(const char *s)
{
	const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
	std::wstring w(n > 0 ? size_t(n) : 1, L'\0');
	if (n > 0)
		MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
	w.resize(w.size() - 1);
	return w;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 4)
		return 2;

	const HANDLE h =
		CreateFileW(wide(argv[1]).c_str(), GENERIC_READ, 0, nullptr,
			    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return 1;

	const HANDLE ready = CreateFileW(
		wide(argv[2]).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
		CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (ready != INVALID_HANDLE_VALUE)
		CloseHandle(ready);

	const std::wstring stop = wide(argv[3]);
	while (GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES)
		Sleep(20);

	CloseHandle(h);
	return 0;
}
