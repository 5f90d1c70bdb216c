#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvid {

// The composed form (Unicode NFC) of a UTF-8 text, so that names typed or sent in either
// form mean one file; nothing when the text is not valid UTF-8 or cannot be normalised.
// One implementation file per platform: ICU where Qt runs, the system's own on Windows.
std::optional<std::string> composedForm(std::string_view utf8);

}  // namespace corvid
