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

// Under AddressSanitizer the allocator holds freed blocks back for a while (its quarantine)
// and pads every block, so a process's resident memory says nothing of its own use: the tests
// that hold it flat then print it without judging it. The programs a test starts are built
// with the test's own flags.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryIsOurs = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentMemoryIsOurs = false;
#else
inline constexpr bool kResidentMemoryIsOurs = true;
#endif
#else
inline constexpr bool kResidentMemoryIsOurs = true;
#endif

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
