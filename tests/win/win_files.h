// Files by UTF-8 paths for the Windows form's own tests: a wide path,
// a file's bytes as stored, a file written with given bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/base/platform_win.h"

namespace wintest {

inline std::wstring wide(const std::string &s)
{
	std::wstring w;
	EXPECT_TRUE(corplat_wide(s.c_str(), &w)) << s;
	return w;
}

// The file's bytes; "<missing>" when it cannot be opened
inline std::string read_all(const std::string &path)
{
	std::string out;
	FILE *f = _wfopen(wide(path).c_str(), L"rb");
	if (!f)
		return "<missing>";
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

inline bool put(const std::string &path, const std::string &data)
{
	FILE *f = _wfopen(wide(path).c_str(), L"wb");
	if (!f)
		return false;
	const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
	return fclose(f) == 0 && ok;
}

}  // namespace wintest
