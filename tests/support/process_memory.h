#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace corvid::testing {

// A line of /proc/PID/status ("VmRSS", "SigIgn", "Name"), without its label; nothing when
// the process or the line is not there (Linux only).
inline std::optional<std::string> procStatus(pid_t pid, const std::string& label) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(label + ":")) {
            const auto from = line.find_first_not_of(" \t", label.size() + 1);
            return from == std::string::npos ? std::string() : line.substr(from);
        }
    }
    return std::nullopt;
}

// Resident memory in KiB (VmRSS), or nothing.
inline std::optional<long> residentKiB(pid_t pid) {
    const auto text = procStatus(pid, "VmRSS");
    if (!text) {
        return std::nullopt;
    }
    return std::stol(*text);
}

// User plus system CPU time of a process, in clock ticks.
inline long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stol(field);
        }
    }
    return ticks;
}

}  // namespace corvid::testing
