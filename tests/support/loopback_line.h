#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/serial/serial_port.h"

namespace corvid::testing {

// An in-memory serial line with two ends, for a controller and a server on two threads.
// Writes arrive whole and at once, so a packet is never cut unless a test cuts it.
class LoopbackLine {
  public:
    class End final : public SerialPort {
      public:
        End(LoopbackLine& line, bool serverSide) : line(line), serverSide(serverSide) {}
        bool isOpen() const override { return true; }
        std::size_t readAvailable(std::span<std::uint8_t> buf) override;
        std::size_t readWithin(std::span<std::uint8_t> buf,
                               std::chrono::milliseconds timeout) override;
        void write(std::span<const std::uint8_t> data) override;

      private:
        LoopbackLine& line;
        bool serverSide;
    };

    End& controllerEnd() { return controller; }
    End& serverEnd() { return server; }

    // The server's data phase waits this long instead of what it asks: the line's clock runs
    // fast there, so a block that never comes costs no 5 seconds.
    void setServerDataWait(std::chrono::milliseconds wait) { serverDataWait = wait; }

    // Polls by the server end that found nothing.
    std::uint64_t emptyServerPolls() const;
    // Waits until the server has polled the line empty `count` more times, or 2 s have passed.
    void awaitEmptyServerPolls(std::uint64_t count);

  private:
    std::deque<std::uint8_t>& inboxOf(bool serverSide) {
        return serverSide ? toServer : toController;
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::uint8_t> toServer;
    std::deque<std::uint8_t> toController;
    std::uint64_t emptyPolls = 0;
    std::optional<std::chrono::milliseconds> serverDataWait;
    End controller{*this, false};
    End server{*this, true};
};

}  // namespace corvid::testing
