/*
 * Returns the NFC form of UTF-8 text, converting to UTF-16, composing and converting back, each
 * buffer sized for its worst case; invalid input, failures and texts over 4096 bytes give no
 * value.
 */
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <vector>

#include "platform/unicode_names.h"

namespace corvid {

std::optional<std::string> composedForm(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status) || utf8.size() > 4096) {
        return std::nullopt;
    }
    // Strict conversion: an invalid byte sequence is an error, not a replacement character.
    std::vector<UChar> wide(utf8.size() + 1);
    std::int32_t wideLength = 0;
    u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wideLength,
                         utf8.data(), static_cast<std::int32_t>(utf8.size()), U_SENTINEL, nullptr,
                         &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    // Composition never lengthens a text by more than a factor of three.
    std::vector<UChar> composed(static_cast<std::size_t>(wideLength) * 3 + 1);
    const std::int32_t composedLength =
        unorm2_normalize(nfc, wide.data(), wideLength, composed.data(),
                         static_cast<std::int32_t>(composed.size()), &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    // Each UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair, two units, becomes
    // four), so the buffer is trimmed to the real length afterwards.
    std::string result(static_cast<std::size_t>(composedLength) * 3 + 1, '\0');
    std::int32_t resultLength = 0;
    u_strToUTF8(result.data(), static_cast<std::int32_t>(result.size()), &resultLength,
                composed.data(), composedLength, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    result.resize(static_cast<std::size_t>(resultLength));
    return result;
}

}  // namespace corvid
