#pragma once

#include <functional>

#include "core/cli/options.h"

namespace corvid {

// Serves the options' port and drives without a window until SIGINT or SIGTERM. Images and
// the port are checked before anything is served; `serving` runs once serving has begun.
// Returns the exit code: 0 after a stop signal, 1 when an image or the port cannot be opened.
int runHeadless(int argc, char** argv, const ServerOptions& options,
                const std::function<void()>& serving = {});

// Prints the ports that can be opened now, each with the platform's description.
int runListPorts(int argc, char** argv);

}  // namespace corvid
