#pragma once

#include <string>

#include "core/session/session_events.h"

namespace corvid {

// The port's state in one sentence, as the windows, the console and the control page say it:
// "ttyUSB0 open at 403200 baud", "Cannot use COM3: Access is denied", "COM3 lost, waiting
// for it to return", "COM3 back, open at 403200 baud", "No port open".
std::string describePortState(const PortStatus& status);

}  // namespace corvid
