#pragma once

#include "core/protocol/serial_port.h"

namespace corvid {

// A serial line over a file descriptor the caller owns: the leader side of a pseudo-terminal
// in the demo and the tests. POSIX only.
class FdSerialPort final : public SerialPort {
  public:
    explicit FdSerialPort(int fd) : fd(fd) {}

    bool isOpen() const override { return fd >= 0; }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override;
    std::size_t readWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) override;
    void write(std::span<const std::uint8_t> data) override;

  private:
    int fd = -1;
};

}  // namespace corvid
