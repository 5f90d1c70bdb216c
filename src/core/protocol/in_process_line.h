#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "core/protocol/serial_device.h"

namespace corvid {

// A serial line inside one process: a server end that opens like a port and a controller end,
// used from two threads. Writes arrive whole and at once. The demo runs on it where there are
// no pseudo-terminals, and the controller's tests run against the drive service over it.
class InProcessLine {
  public:
    class ControllerEnd final : public SerialPort {
      public:
        explicit ControllerEnd(InProcessLine& line) : line(line) {}
        bool isOpen() const override { return true; }
        std::size_t readAvailable(std::span<std::uint8_t> buf) override;
        std::size_t readWithin(std::span<std::uint8_t> buf,
                               std::chrono::milliseconds timeout) override;
        void write(std::span<const std::uint8_t> data) override;

      private:
        InProcessLine& line;
    };

    // Opens under any name at any rate; bytes written while it is closed are lost, as on a
    // real line with nobody listening.
    class ServerEnd final : public SerialDevice {
      public:
        explicit ServerEnd(InProcessLine& line) : line(line) {}
        PortOpenResult open(const std::string& name, std::int32_t baudRate) override;
        void close() override;
        bool lost() override { return false; }
        bool isOpen() const override;
        std::size_t readAvailable(std::span<std::uint8_t> buf) override;
        std::size_t readWithin(std::span<std::uint8_t> buf,
                               std::chrono::milliseconds timeout) override;
        void write(std::span<const std::uint8_t> data) override;

      private:
        InProcessLine& line;
    };

    ControllerEnd& controllerEnd() { return controller; }
    ServerEnd& serverEnd() { return server; }

    // Called on the controller's thread after its bytes reach an open server end; set it
    // before the controller starts.
    void setArrivalHandler(std::function<void()> handler) { arrived = std::move(handler); }

  private:
    std::size_t take(std::deque<std::uint8_t>& from, std::span<std::uint8_t> buf,
                     std::chrono::milliseconds timeout);

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::uint8_t> toServer;
    std::deque<std::uint8_t> toController;
    bool serverOpen = false;
    std::function<void()> arrived;
    ControllerEnd controller{*this};
    ServerEnd server{*this};
};

}  // namespace corvid
