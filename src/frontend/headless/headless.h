#pragma once

#include <functional>

#include "app/cli/options.h"

namespace corvid {

// The console server (runConsoleServer) on Qt's event loop, with the control page, until
// SIGINT or SIGTERM. Returns its exit code.
int runHeadless(int argc, char** argv, const ServerOptions& options,
                const std::function<void()>& serving = {});

// Prints the ports that can be opened now, each with the platform's description, then which
// group to join when some present port may not be opened by this user.
int runListPorts(int argc, char** argv);

}  // namespace corvid
