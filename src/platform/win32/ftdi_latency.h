#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace corvid {

// The FTDI driver's LatencyTimer of the device whose PortName is `port` ("COM3", "\\.\COM3"),
// looked for under `ftdiBus`: HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS in the program, a key
// of the tests' own in the tests. Each device there is DEVICE\INSTANCE\Device Parameters;
// reading them needs no administrator. None when no device has the port or its value is
// missing or not a number of milliseconds.
std::optional<std::int32_t> ftdiLatencyTimer(HKEY ftdiBus, const std::string& port);

}  // namespace corvid
