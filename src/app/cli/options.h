#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/session_options.h"

namespace corvid {

// What the command line asks the program to do.
enum class RunMode : std::uint8_t {
    Help,
    Version,
    ListPorts,
    Headless,
    Demo,
    Window,     // no arguments, or only what the window can take
    NewImage,   // --new-image FILE --geometry G
    CheckPort,  // --check-port PORT
    History,    // --history IMAGE
    Revert,     // --revert IMAGE --to K
};

// Where the control server listens when none is named.
inline constexpr std::string_view kDefaultControlAddress = "127.0.0.1";

struct DriveImage {
    std::int32_t drive = 0;
    std::string path;
};

struct ServerOptions {
    RunMode mode = RunMode::Help;
    // The serving port, or the port --check-port tries.
    std::string port;
    // The rate to open the port at; 403200 unless --baud names another.
    std::int32_t baudRate = 403200;
    // True when --baud was given: the window and --check-port keep their own rate otherwise.
    bool baudRateGiven = false;
    std::vector<DriveImage> drives;
    // Drives that refuse writes, 0-15 (0-3 in the window); each at most once.
    std::vector<std::int32_t> protectedDrives;
    // Headless: where the mounted drives are remembered between runs.
    std::optional<std::string> stateFile;
    // The control server: listening when controlPort is not 0, serving images from imagesDir.
    std::string controlAddress = std::string(kDefaultControlAddress);
    std::uint16_t controlPort = 0;
    std::string imagesDir;
    std::optional<std::string> controlTokenFile;
    // --new-image: the file to make and its geometry, as given (checked where it is used).
    std::string newImage;
    std::string geometry;
    // --check-port: also check that bytes sent come back (a loopback plug on the port).
    bool loopback = false;
    bool trace = false;
    // --sync, --low-latency, --no-history and --history-limit: how the session serves. --sync
    // also flushes what --revert writes.
    SessionOptions session;
    // --listen: an emulator that sends no valid packet this long after connecting is closed.
    std::int32_t listenIdleLimitSeconds = 60;
    // With --demo: serve without a window and print the trace.
    bool headless = false;
    // The window writes its settings back when it closes; false for runs that must leave them
    // alone (the demo).
    bool saveSettings = true;
    // Drives served as scratch disks: their writes are thrown away. Each at most once.
    std::vector<std::int32_t> scratchDrives;
    // --history IMAGE and --revert IMAGE --to K.
    std::string historyImage;
    std::uint64_t revertTo = 0;
};

// Either options or the one line that says what is wrong with the command line.
struct ParsedOptions {
    std::optional<ServerOptions> options;
    std::string error;
    // The line asks for the window (no --headless, nor a mode that runs and exits): its error
    // is shown in an error box too, since a window started from a shortcut has no console.
    bool forWindow = false;
};

// Parses the arguments after the program's name. Checks everything that can be checked
// without touching a file or a port. No arguments at all is the window.
ParsedOptions parseServerOptions(std::span<const std::string_view> args);

// Reads "[ADDR:]PORT" ("8080", "0.0.0.0:8080", "[::1]:8080") into options.controlAddress and
// options.controlPort; returns the error line, empty when good.
std::string parseControlEndpoint(std::string_view value, ServerOptions& options);

// Reads a size in bytes: "64M", "512K", "1G", or a bare number of MiB; nothing when it is not
// one or is 0.
std::optional<std::uint64_t> parseByteSize(std::string_view text);

// What a build's --help describes: its system's port names and ways to stop, and whether it has
// the control page.
enum class UsageSystem : std::uint8_t { Posix, Windows };
struct UsageFor {
    UsageSystem system = UsageSystem::Posix;
    bool controlPage = true;
};

// The --help text.
std::string serverUsage(const UsageFor& build = {});

// The one line for a port that cannot be opened or configured, with the system's reason and
// `advice` (what the user can do, in the system's own terms) in brackets when there is some.
std::string portOpenErrorLine(std::string_view port, std::int32_t baudRate, bool configuring,
                              std::string_view reason, std::string_view advice);

}  // namespace corvid
