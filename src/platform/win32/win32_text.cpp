/*
 * Converts text between the UTF-8 used inside the program and the UTF-16 that Win32 calls take,
 * and turns a system error code into UTF-8 text for messages.
 */
#include "platform/win32/win32_text.h"

namespace corvid {

std::wstring toUtf16(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    // The first call, with no buffer, only measures; the second fills a string of exactly that
    // many UTF-16 units, with no terminator counted.
    const int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), chars);
    return wide;
}

std::string toUtf8(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf16.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, narrow.data(), bytes, nullptr, nullptr);
    return narrow;
}

std::string systemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD chars = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // When the system has no text for the code, the number itself is reported, as "System error
    // 5".
    if (chars == 0 || text == nullptr) {
        return "System error " + std::to_string(code);
    }
    std::wstring_view view(text, chars);
    // Strips the whole trailing run of these characters, so an ending ".\r\n" loses all three.
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ' ||
                             view.back() == L'.')) {
        view.remove_suffix(1);
    }
    std::string result = toUtf8(view);
    LocalFree(text);
    return result;
}

}  // namespace corvid
