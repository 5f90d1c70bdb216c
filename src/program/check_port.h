#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/protocol/serial_device.h"

namespace corvid {

// `corvid-server --check-port`: gathers the facts, checks the port through `device` and
// prints the answer on standard output. The exit code: 0 only when the controller was heard
// (or, with `loopback`, every rate came back intact).
int runCheckPort(const std::string& port, std::optional<std::int32_t> baud, bool loopback,
                 SerialDevice& device);

}  // namespace corvid
