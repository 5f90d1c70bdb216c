#include <cstring>

#include "platform/posix/serial_driver.h"

namespace corvid {

namespace {
LowLatencyAnswer refused(int error) {
    return {LowLatencyAnswer::State::Refused, std::strerror(error)};
}
}  // namespace

LowLatencyAnswer LowLatencyRequest::ask(int fd) {
    before.reset();
    std::uint32_t flags = 0;
    if (const int error = driver.readFlags(fd, flags); error != 0) {
        return refused(error);
    }
    const std::uint32_t wanted = flags | driver.lowLatencyFlag();
    if (wanted == flags) {
        return {LowLatencyAnswer::State::AlreadyOn, {}};
    }
    if (const int error = driver.writeFlags(fd, wanted); error != 0) {
        return refused(error);
    }
    before = flags;
    // A driver may take the call and drop a flag it does not have.
    std::uint32_t now = 0;
    if (driver.readFlags(fd, now) == 0 && (now & driver.lowLatencyFlag()) == 0) {
        before.reset();
        return {LowLatencyAnswer::State::Refused, "the driver took the request but kept its mode"};
    }
    return {LowLatencyAnswer::State::Granted, {}};
}

void LowLatencyRequest::restore(int fd) {
    if (before) {
        // A port pulled out refuses this too; there is nothing left to put back then.
        driver.writeFlags(fd, *before);
        before.reset();
    }
}

}  // namespace corvid
