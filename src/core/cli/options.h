#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid {

// What the command line asks the program to do.
enum class RunMode : std::uint8_t { Help, Version, ListPorts, Headless, Demo };

struct DriveImage {
    std::int32_t drive = 0;
    std::string path;
};

struct ServerOptions {
    RunMode mode = RunMode::Help;
    std::string port;
    std::int32_t baudRate = 403200;
    std::vector<DriveImage> drives;
    bool trace = false;
    // Flush each written track to stable storage before its status goes out.
    bool sync = false;
    // Serve a packet as soon as its last byte arrives instead of at the next tick.
    bool lowLatency = false;
    // With --demo: serve without a window and print the trace.
    bool headless = false;
};

// Either options or the one line that says what is wrong with the command line.
struct ParsedOptions {
    std::optional<ServerOptions> options;
    std::string error;
};

// Parses the arguments after the program's name. Checks everything that can be checked
// without touching a file or a port.
ParsedOptions parseServerOptions(std::span<const std::string_view> args);

// The --help text.
std::string serverUsage();

// The one line for a port that cannot be opened or configured, with the system's reason and,
// for a permission error, how to get the permission.
std::string portOpenErrorLine(std::string_view port, std::int32_t baudRate, bool configuring,
                              std::string_view reason, bool permissionDenied);

}  // namespace corvid
