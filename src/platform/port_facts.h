#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/port_facts.h"
#include "core/protocol/serial_device.h"

namespace corvid {

// Where Linux keeps what the facts come from; tests point them at a tree of their own. Other
// systems ask the system directly and ignore them.
struct SystemRoots {
    std::filesystem::path dev{"/dev"};
    std::filesystem::path sys{"/sys"};
    std::filesystem::path proc{"/proc"};
};

// What can be found out about `port` (a name such as "ttyUSB0" or "COM3", or a device path)
// without opening it for serving: whether it exists, whether this user may open it, who holds
// it, the adapter behind it. One file per platform.
PortFacts gatherPortFacts(const std::string& port, const SystemRoots& roots = {});

// The ports present that this user may not open, each with its group.
std::vector<DeniedPort> portsDeniedToUser(const SystemRoots& roots = {});

// The latency timer of the adapter behind `port` as the system has it now: on Linux the
// driver's latency_timer in sysfs, found from the tty's own name (a stable name or a link is
// followed); on Windows the FTDI driver's LatencyTimer in the registry key whose PortName is
// the port. None where the adapter has none. One file per platform.
std::optional<LatencyTimer> readLatencyTimer(const std::string& port,
                                             const SystemRoots& roots = {});

// What this system tells a user who was refused a port (PortOpenResult::permissionDenied), in
// its own terms: on Linux, joining the port's group; on Windows and macOS, where the refusal
// means another program holds the port, closing that program. One file per platform.
std::string deniedPortAdvice();

}  // namespace corvid
