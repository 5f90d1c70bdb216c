#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace corvid {

// Text from outside (a name typed or passed on by a script, a line of a file) as a message
// quotes it: in double quotes, each control character shown as '?', so that it cannot steer
// the terminal or the log the message is shown in.
inline std::string quotedText(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        quoted.push_back(std::iscntrl(static_cast<unsigned char>(c)) != 0 ? '?' : c);
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace corvid
