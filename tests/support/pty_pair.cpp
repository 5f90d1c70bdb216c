/*
 * Moves bytes over the non-blocking leader side of a pseudo-terminal. Each direction loops, using
 * poll to wait for room or for data under a time limit.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

namespace corvid::testing {

void PtyPair::send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(leaderFd(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            // After a short or refused write, waits up to one second for room; if none comes, send
            // returns with the rest unsent.
            pollfd p{leaderFd(), POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) {
                return;
            }
        }
    }
}

std::vector<std::uint8_t> PtyPair::receive(std::size_t count,
                                           std::chrono::milliseconds within) const {
    std::vector<std::uint8_t> got;
    // One deadline covers every read: each poll gets only what is left of it, so a slow trickle
    // still ends by `within`.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{leaderFd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::array<std::uint8_t, 4096> chunk{};
        const ssize_t n =
            ::read(leaderFd(), chunk.data(), std::min(chunk.size(), count - got.size()));
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    return got;
}

}  // namespace corvid::testing
