#pragma once

#include <functional>

#include "app/cli/options.h"
#include "core/protocol/serial_device.h"
#include "frontend/win32/win32_services.h"
#include "platform/win32/arrival_watch.h"

namespace corvid::win32 {

// The console server (runConsoleServer) on Win32 until Ctrl+C, Ctrl+Break or the console's
// closing. `arrivals` (may be null) says when bytes reach the port; `serving` (may be empty)
// runs once everything is open and the loop is about to wait. Returns its exit code.
int runHeadless(const ServerOptions& options, SerialDevice& port, ArrivalWatch* arrivals,
                const std::function<void()>& serving = {});

// Prints the ports that can be opened now, each with its description.
int runListPorts(const PortLister& listPorts);

}  // namespace corvid::win32
