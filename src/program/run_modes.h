#pragma once

#include <functional>

#include "app/cli/options.h"
#include "core/protocol/serial_device.h"

namespace corvid {

// What a system's program does itself for the modes that need its own event loop, line or
// window; the rest (help, version, new images, the history) is the same everywhere.
struct ProgramModes {
    UsageFor usage;
    std::function<int()> listPorts;
    std::function<int()> headless;
    std::function<int()> demo;
    std::function<int()> window;
    // Runs `check` on the line the port check listens through, inside what that line needs.
    std::function<int(const std::function<int(SerialDevice&)>& check)> withCheckLine;
};

// Runs what the command line asks for. Returns the program's exit code.
int runMode(const ServerOptions& options, const ProgramModes& modes);

}  // namespace corvid
