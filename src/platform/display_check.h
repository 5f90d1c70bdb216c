#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvid {

// Reads one environment variable: null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The one line to print before leaving when the window cannot be shown because there is no
// display to show it on; nothing when there is one (or the system needs none named). Call it
// before the window's application object is made, print the line and exit 1.
std::optional<std::string> noDisplayReason(const EnvironmentLookup& environment);
std::optional<std::string> noDisplayReason();

inline bool displayAvailable() {
    return !noDisplayReason();
}

}  // namespace corvid
