/**
 * @file platform_win.h  What the Windows sources of the platform layer
 * share: paths as UTF-16 for the wide-character functions, and the
 * errno value of a Windows error.
 */
#ifndef CORVENA_PLATFORM_WIN_H
#define CORVENA_PLATFORM_WIN_H

#include <string>

/** The UTF-8 text s as UTF-16 in *out; false when s is no valid UTF-8 */
bool corplat_wide(const char *s, std::wstring *out) noexcept;

/** The errno value closest to the Windows error code (GetLastError) */
int corplat_errno_of(unsigned long winerr) noexcept;

#endif
