#include <IOKit/serial/ioss.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <memory>

#include "platform/posix/serial_driver.h"

namespace corvid {
namespace {

// macOS keeps no serial flags; the receive latency is set on its own (IOSSDATALAT, in
// microseconds, 0 for the driver's default). The one flag here stands for "latency at its
// shortest", off until asked, so the request and its restoring read as on Linux.
constexpr std::uint32_t kShortLatency = 1;
constexpr unsigned long kShortLatency_us = 1;

class MacSerialDriver final : public SerialDriver {
  public:
    int readFlags(int fd, std::uint32_t& flags) override {
        (void)fd;
        flags = shortLatency ? kShortLatency : 0;
        return 0;
    }

    int writeFlags(int fd, std::uint32_t flags) override {
        unsigned long latency_us = (flags & kShortLatency) != 0 ? kShortLatency_us : 0;
        if (::ioctl(fd, IOSSDATALAT, &latency_us) != 0) {
            return errno;
        }
        shortLatency = (flags & kShortLatency) != 0;
        return 0;
    }

    std::uint32_t lowLatencyFlag() const override { return kShortLatency; }

    std::optional<std::int32_t> baudRate(int fd) override {
        termios settings{};
        if (::tcgetattr(fd, &settings) != 0 || ::cfgetospeed(&settings) == 0) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(::cfgetospeed(&settings));
    }

  private:
    bool shortLatency = false;
};

}  // namespace

std::unique_ptr<SerialDriver> makeSystemSerialDriver() {
    return std::make_unique<MacSerialDriver>();
}

}  // namespace corvid
