#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/images/image_history.h"

namespace corvid {

// How the window starts. The defaults are the ordinary program: settings read at start-up
// and written when the window closes.
struct WindowOptions {
    // Serve this port instead of the saved one for this run (the command line, the demo's
    // pseudo-terminal).
    std::optional<QString> port;
    // Open the port at this rate instead of the saved choice, for this run.
    std::optional<std::int32_t> baudRate;
    // Images mounted before the window shows, as (drive 0-3, path).
    std::vector<std::pair<std::int32_t, std::filesystem::path>> mounts;
    // Flush each written track before its status goes out.
    bool sync = false;
    // Serve a packet as soon as its last byte arrives instead of at the next tick.
    bool lowLatency = false;
    // False for runs that must leave the saved settings alone (the demo).
    bool saveSettings = true;
    // Drives 0-3 that refuse writes from the start; each must hold an image.
    std::vector<std::int32_t> protectedDrives;
    // Drives 0-3 served as scratch disks; each must hold an image.
    std::vector<std::int32_t> scratchDrives;
    // Images mounted for writing keep an undo history of at most this many bytes.
    bool keepHistory = true;
    std::uint64_t historyLimitBytes = kDefaultHistoryLimitBytes;
    // The control page: served when controlPort is not 0.
    std::string controlAddress;
    std::uint16_t controlPort = 0;
    std::filesystem::path imagesDir;
    std::filesystem::path controlTokenFile;
};

// The window, until it closes. Returns the program's exit code.
int runWindow(int argc, char** argv, const WindowOptions& options);

// Shows a command line's refusal in an error box, where there is a display: a window started
// from a desktop menu has no console to read the line on.
void showWindowRefusal(int argc, char** argv, const std::string& line);

// Everything given on the command line: --headless, --list-ports, --demo, --help,
// --version. Returns the program's exit code.
int runCommandLine(int argc, char** argv);

}  // namespace corvid
