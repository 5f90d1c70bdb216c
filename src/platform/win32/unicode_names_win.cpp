/*
 * Puts UTF-8 text into Unicode composed form (NFC) by going through UTF-16. Each conversion runs
 * twice, first to learn the length and then to fill a buffer of it. Empty input gives an empty
 * string; input over 4096 bytes or with invalid sequences gives nullopt.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <winnls.h>

#include <vector>

#include "platform/unicode_names.h"

namespace corvid {

std::optional<std::string> composedForm(std::string_view utf8) {
    if (utf8.empty()) {
        return std::string();
    }
    if (utf8.size() > 4096) {
        return std::nullopt;
    }
    const int inLength = static_cast<int>(utf8.size());
    // MB_ERR_INVALID_CHARS: an invalid byte sequence is an error, not a replacement character.
    const int wideLength =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, nullptr, 0);
    if (wideLength <= 0) {
        return std::nullopt;
    }
    std::vector<wchar_t> wide(static_cast<std::size_t>(wideLength));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, wide.data(),
                        wideLength);
    // With no buffer, NormalizeString returns only an estimate; the second call's own length is
    // what is used. For example, e followed by a combining acute becomes the single é.
    const int estimate = NormalizeString(NormalizationC, wide.data(), wideLength, nullptr, 0);
    if (estimate <= 0) {
        return std::nullopt;
    }
    std::vector<wchar_t> composed(static_cast<std::size_t>(estimate));
    const int composedLength =
        NormalizeString(NormalizationC, wide.data(), wideLength, composed.data(), estimate);
    if (composedLength <= 0) {
        return std::nullopt;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, composed.data(),
                                          composedLength, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::nullopt;
    }
    std::string result(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, composed.data(), composedLength,
                        result.data(), bytes, nullptr, nullptr);
    return result;
}

}  // namespace corvid
