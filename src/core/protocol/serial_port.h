#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvid {

// The read of a data phase waits at most this long in all (the dataTimeouts profile).
inline constexpr std::chrono::milliseconds dataTimeouts{5000};

// The serial line as the drive service sees it. Framing and checksums live in the core;
// a backend only moves bytes.
class SerialPort {
  public:
    virtual ~SerialPort() = default;

    // False while no port is open. Reads then return 0 and writes go nowhere.
    virtual bool isOpen() const = 0;

    // The pollTimeouts read: returns at once with at most buf.size() bytes that have already
    // arrived. 0 means nothing has arrived, no port is open, or the read failed; the poller
    // treats all three alike.
    virtual std::size_t readAvailable(std::span<std::uint8_t> buf) = 0;

    // The dataTimeouts read: returns once buf.size() bytes have arrived or `timeout` has
    // passed since the call began, whichever comes first. Fewer bytes than asked means the
    // time-out passed (or the port failed). Bytes beyond buf.size() stay queued for the poller.
    virtual std::size_t readWithin(std::span<std::uint8_t> buf,
                                   std::chrono::milliseconds timeout) = 0;

    // Hands the whole buffer to the line in one write. The protocol neither checks nor retries
    // a write, so no outcome is returned.
    virtual void write(std::span<const std::uint8_t> data) = 0;
};

}  // namespace corvid
