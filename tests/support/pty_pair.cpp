#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>

#include <array>

namespace corvid::testing {

PtyPair::PtyPair() {
    std::array<char, 256> name{};
    if (::openpty(&leader, &follower, name.data(), nullptr, nullptr) != 0) {
        leader = follower = -1;
        return;
    }
    path = name.data();
    // Raw bytes both ways: no echo, no line discipline on either end.
    termios raw{};
    ::tcgetattr(follower, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(follower, TCSANOW, &raw);
    ::fcntl(leader, F_SETFL, ::fcntl(leader, F_GETFL) | O_NONBLOCK);
    // Programs the tests start must not hold either end: a hang-up has to be one.
    ::fcntl(leader, F_SETFD, FD_CLOEXEC);
    ::fcntl(follower, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
    hangUp();
    if (follower >= 0) {
        ::close(follower);
    }
}

void PtyPair::hangUp() {
    if (leader >= 0) {
        ::close(leader);
        leader = -1;
    }
}

void PtyPair::send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(leader, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{leader, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) {
                return;
            }
        }
    }
}

std::vector<std::uint8_t> PtyPair::receive(std::size_t count,
                                           std::chrono::milliseconds within) const {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{leader, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::array<std::uint8_t, 4096> chunk{};
        const ssize_t n = ::read(leader, chunk.data(), std::min(chunk.size(), count - got.size()));
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    return got;
}

}  // namespace corvid::testing
