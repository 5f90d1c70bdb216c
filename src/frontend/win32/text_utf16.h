#pragma once

#include <string>
#include <string_view>

// UTF-16 at the Win32 boundary, UTF-8 inside.
namespace corvid::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's own text for an error code, without its trailing line break and full stop.
std::string systemErrorText(unsigned long code);

}  // namespace corvid::win32
