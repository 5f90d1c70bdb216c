#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace corvid {

// How the window starts. The defaults are the ordinary program: settings read at start-up
// and written when the window closes.
struct WindowOptions {
    // Serve this port instead of the saved one (the demo's pseudo-terminal).
    std::optional<QString> port;
    // Images mounted before the window shows, as (drive 0-3, path).
    std::vector<std::pair<std::int32_t, std::filesystem::path>> mounts;
    // False for runs that must leave the saved settings alone (the demo).
    bool saveSettings = true;
};

// The window, until it closes. Returns the program's exit code.
int runWindow(int argc, char** argv, const WindowOptions& options);

// Everything given on the command line: --headless, --list-ports, --demo, --help,
// --version. Returns the program's exit code.
int runCommandLine(int argc, char** argv);

}  // namespace corvid
