/*
 * Reads and writes a serial port's file descriptor, using poll() for every wait. An immediate read
 * takes what is there, a timed read gathers until the buffer fills or the deadline passes, and a
 * write pushes out all the data, waiting up to a second for room whenever the descriptor would
 * block.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_port.h"

namespace corvid {

namespace {

// Waits until the descriptor is ready for `events` or the time is up; false on time-out,
// hang-up without data, or failure.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    int n = 0;
    do {
        // An interrupted poll is retried with the whole timeout again.
        n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    // Only the requested events count, so POLLHUP or POLLERR on its own gives false.
    return n > 0 && (p.revents & events) != 0;
}

}  // namespace

std::size_t FdSerialPort::readAvailable(std::span<std::uint8_t> buf) {
    // The zero-length poll keeps this from blocking; with no data ready the result is 0.
    if (fd < 0 || buf.empty() || !waitFor(fd, POLLIN, std::chrono::milliseconds(0))) {
        return 0;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t FdSerialPort::readWithin(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (fd >= 0 && done < buf.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0 ||
            !waitFor(fd, POLLIN, std::max(left, std::chrono::milliseconds(0)))) {
            break;
        }
        const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // A read of 0 is end of file, and any other error ends the read with what was gathered so
        // far.
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void FdSerialPort::write(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (fd >= 0 && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        } else if (n < 0 && errno == EAGAIN &&
                   !waitFor(fd, POLLOUT, std::chrono::milliseconds(1000))) {
            return;
        }
    }
}

}  // namespace corvid
