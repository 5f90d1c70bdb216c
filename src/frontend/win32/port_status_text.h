#pragma once

#include <string>

#include "core/session/session_events.h"

namespace corvid::win32 {

// One line saying what the port is doing, for the window's footer and the port box's tooltip:
// "COM3: open at 403200 baud", "COM3: cannot open: <the system's reason>",
// "COM3: lost; waiting for it to come back", or "No port open".
std::string portStatusText(const PortStatus& status);

}  // namespace corvid::win32
