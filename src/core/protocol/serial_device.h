#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/protocol/serial_port.h"

namespace corvid {

// What a port asked of its driver at open for bytes handed on at once (a USB adapter's latency
// timer at its shortest), and what the driver answered.
struct LowLatencyAnswer {
    enum class State : std::uint8_t {
        // Not a port whose driver can be asked (a network line, a system without the request).
        NotAsked,
        Granted,
        // The driver had it on already: nothing changed, nothing to put back.
        AlreadyOn,
        // The driver refused (a pseudo-terminal, a driver without the mode); serving goes on.
        Refused,
    };
    State state = State::NotAsked;
    // The system's own text for a refusal, UTF-8.
    std::string reason;
};

// What went wrong in an open, with the system's own reason.
struct PortOpenResult {
    enum class Failure : std::uint8_t { None, Open, Settings };
    Failure failure = Failure::None;
    // The operating system's text, UTF-8.
    std::string reason;
    // Permission denied: on Linux the user is usually not in the dialout group.
    bool permissionDenied = false;
    // No such port or device (for a network line: no such host).
    bool notFound = false;
    // A network line: nothing listens at that port, or the host cannot be reached.
    bool refused = false;
    bool unreachable = false;
    // After a successful open: the low-latency request and its answer, and the rate the driver
    // says it set, read back (none where the system cannot tell).
    LowLatencyAnswer lowLatency;
    std::optional<std::int32_t> driverBaudRate;
    bool ok() const { return failure == Failure::None; }
};

// A serial port that can be opened, closed and watched: what a serving session holds. Each
// platform's backend implements it in a file of its own; the core only moves bytes through
// the SerialPort half.
class SerialDevice : public SerialPort {
  public:
    // Closes any open port, then opens `name` (a listed name such as "COM3" or "ttyUSB0", or a
    // device path) and configures it: `baudRate`, 8 data bits, no parity, one stop bit, no flow
    // control, DTR and RTS off, reads in the pollTimeouts profile.
    virtual PortOpenResult open(const std::string& name, std::int32_t baudRate) = 0;
    // Tries a lost port again, from the session's loop: it must not wait. A line that cannot
    // tell at once (a connection still being made) fails for now, goes on in the background,
    // and is asked again at the next try. A serial port simply opens.
    virtual PortOpenResult reopen(const std::string& name, std::int32_t baudRate) {
        return open(name, baudRate);
    }
    virtual void close() = 0;
    // True once the open port has failed for good (an adapter pulled out, the far end of a
    // pseudo-terminal closed). Close it and open it again; close() clears it.
    virtual bool lost() = 0;

    // For a line that waits for emulators to connect: a connection that sends no valid packet
    // within `limit` of being taken is closed, so it cannot hold the line. A port has none.
    virtual void setIdleLimit(std::chrono::seconds limit) { (void)limit; }
    // A valid packet came: whoever is connected speaks the protocol.
    virtual void heardPacket() {}
    // How long until lost() has work though nothing arrives (a connection's idle limit); none
    // while it has none.
    virtual std::optional<std::chrono::milliseconds> dueIn() const { return std::nullopt; }
};

}  // namespace corvid
