#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace corvid {

// Strings are UTF-16 at the Win32 boundary and UTF-8 everywhere else.
std::wstring toUtf16(std::string_view utf8);
std::string toUtf8(std::wstring_view utf16);

// The system's own text for an error code, UTF-8, without the trailing full stop and line
// break FormatMessage adds ("The system cannot find the file specified").
std::string systemErrorText(DWORD code);

}  // namespace corvid
