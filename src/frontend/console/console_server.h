#pragma once

#include <functional>

#include "app/cli/options.h"
#include "frontend/console/console_host.h"

namespace corvid {

// Serves the options' line and drives without a window until the host's stop signal: the
// drives remembered in --state FILE, then the command line's, then --scratch and --protect;
// with --control, the control page through `page` (null on a build without one: then
// --control is refused). Images, the state file, the line and the page are checked before
// anything is served, and a failure leaves nothing open; `serving` runs once serving has
// begun. Returns the exit code: 0 after a stop signal, 1 when something cannot be opened or
// the loop cannot go on, 2 for what the command line asks and this run cannot do.
int runConsoleServer(const ServerOptions& options, ConsoleHost& host, ControlPageLauncher* page,
                     const std::function<void()>& serving = {});

}  // namespace corvid
