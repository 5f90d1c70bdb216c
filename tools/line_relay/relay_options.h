#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "paced_relay.h"

namespace corvid {

// Either the relay's options, a request for --help, or the one line that names the word
// that cannot be used.
struct ParsedRelayOptions {
    std::optional<RelayOptions> options;
    bool help = false;
    std::string error;
};

// Parses the arguments after the program's name.
ParsedRelayOptions parseRelayOptions(std::span<const std::string_view> args);

}  // namespace corvid
