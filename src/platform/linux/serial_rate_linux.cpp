// The kernel's own termios2: this file includes neither <termios.h> nor anything that does.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace corvid {

std::optional<std::int32_t> linuxDriverBaudRate(int fd) {
#ifdef TCGETS2
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0 || settings.c_ospeed == 0 ||
        settings.c_ospeed > static_cast<speed_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(settings.c_ospeed);
#else
    (void)fd;
    return std::nullopt;
#endif
}

}  // namespace corvid
