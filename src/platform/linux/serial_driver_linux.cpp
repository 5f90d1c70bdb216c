#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <memory>

#include "platform/posix/serial_driver.h"

namespace corvid {

// Read back apart: its header's termios clashes with the C library's (serial_rate_linux.cpp).
std::optional<std::int32_t> linuxDriverBaudRate(int fd);

namespace {

int ioctlError(int result) {
    return result == 0 ? 0 : errno;
}

class LinuxSerialDriver final : public SerialDriver {
  public:
    int readFlags(int fd, std::uint32_t& flags) override {
        serial_struct serial{};
        const int error = ioctlError(::ioctl(fd, TIOCGSERIAL, &serial));
        if (error == 0) {
            flags = static_cast<std::uint32_t>(serial.flags);
        }
        return error;
    }

    int writeFlags(int fd, std::uint32_t flags) override {
        // The driver's whole serial settings go back with only the flags changed.
        serial_struct serial{};
        if (const int error = ioctlError(::ioctl(fd, TIOCGSERIAL, &serial)); error != 0) {
            return error;
        }
        serial.flags = static_cast<int>(flags);
        return ioctlError(::ioctl(fd, TIOCSSERIAL, &serial));
    }

    std::uint32_t lowLatencyFlag() const override { return ASYNC_LOW_LATENCY; }

    std::optional<std::int32_t> baudRate(int fd) override { return linuxDriverBaudRate(fd); }
};

}  // namespace

std::unique_ptr<SerialDriver> makeSystemSerialDriver() {
    return std::make_unique<LinuxSerialDriver>();
}

}  // namespace corvid
