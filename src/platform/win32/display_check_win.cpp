#include "platform/display_check.h"

namespace corvid {

// A Windows session always has its desktop, even over remote access.
std::optional<std::string> noDisplayReason(const EnvironmentLookup&) {
    return std::nullopt;
}

std::optional<std::string> noDisplayReason() {
    return std::nullopt;
}

}  // namespace corvid
