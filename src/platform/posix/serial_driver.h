#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/protocol/serial_device.h"

namespace corvid {

// The calls a POSIX serial port makes to its driver beyond termios: the driver's serial flags,
// which carry the low-latency mode, and the rate it really set. One file per system, chosen by
// the build (Linux: TIOCGSERIAL, TIOCSSERIAL and TCGETS2; macOS: IOSSDATALAT). Each call
// answers 0 or the errno of its failure.
class SerialDriver {
  public:
    virtual ~SerialDriver() = default;
    virtual int readFlags(int fd, std::uint32_t& flags) = 0;
    // Changes only the flags; the driver's other settings stay as they are.
    virtual int writeFlags(int fd, std::uint32_t flags) = 0;
    // The flag that asks for bytes to be handed on at once.
    virtual std::uint32_t lowLatencyFlag() const = 0;
    // The output rate the driver set, as it reports it; none when it cannot tell.
    virtual std::optional<std::int32_t> baudRate(int fd) = 0;
};

// This system's driver calls, one for each port (macOS keeps what it set per port).
std::unique_ptr<SerialDriver> makeSystemSerialDriver();

// Asks the driver of an open port for its low-latency mode and puts the flags back as they were
// at close. A refusal is an answer, not a failure: the port serves on at the driver's own pace.
class LowLatencyRequest {
  public:
    explicit LowLatencyRequest(SerialDriver& driver) : driver(driver) {}

    LowLatencyAnswer ask(int fd);
    // Before the descriptor is closed; nothing when the request changed nothing.
    void restore(int fd);

  private:
    SerialDriver& driver;
    // The flags before the request, while the request has changed them.
    std::optional<std::uint32_t> before;
};

}  // namespace corvid
