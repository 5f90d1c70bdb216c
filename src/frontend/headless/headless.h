#pragma once

#include <functional>

#include "core/cli/options.h"

namespace corvid {

// Serves the options' port and drives without a window until SIGINT or SIGTERM: the drives
// remembered in --state FILE, then the command line's, then --protect; with --control, the
// control page too. Images, the state file, the port and the page are checked before anything
// is served; `serving` runs once serving has begun. Returns the exit code: 0 after a stop
// signal, 1 when something cannot be opened, 2 for --protect of a drive with no image.
int runHeadless(int argc, char** argv, const ServerOptions& options,
                const std::function<void()>& serving = {});

// Prints the ports that can be opened now, each with the platform's description, then which
// group to join when some present port may not be opened by this user.
int runListPorts(int argc, char** argv);

}  // namespace corvid
