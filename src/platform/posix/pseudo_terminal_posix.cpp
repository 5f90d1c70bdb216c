/*
 * Wraps openpty: the constructor opens both ends, records the follower's path and sets raw mode
 * and the chosen descriptor flags; on failure only the error text is kept and both descriptors
 * stay -1.
 */
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/posix/pseudo_terminal.h"

namespace corvid {

PseudoTerminal::PseudoTerminal(Options options) {
    std::array<char, 256> name{};
    if (::openpty(&leader, &follower, name.data(), nullptr, nullptr) != 0) {
        failure = std::strerror(errno);
        leader = follower = -1;
        return;
    }
    path = name.data();
    // Raw from the start, before the program on the follower configures its end.
    termios raw{};
    ::tcgetattr(follower, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(follower, TCSANOW, &raw);
    // Adds O_NONBLOCK to the status flags already set, leaving the others as they are.
    if (options.nonBlockingLeader) {
        ::fcntl(leader, F_SETFL, ::fcntl(leader, F_GETFL) | O_NONBLOCK);
    }
    if (options.closeOnExec) {
        ::fcntl(leader, F_SETFD, FD_CLOEXEC);
        ::fcntl(follower, F_SETFD, FD_CLOEXEC);
    }
}

PseudoTerminal::~PseudoTerminal() {
    closeLeader();
    if (follower >= 0) {
        ::close(follower);
    }
}

// Safe to call more than once: the descriptor is set to -1 after closing, and the destructor calls
// it again.
void PseudoTerminal::closeLeader() {
    if (leader >= 0) {
        ::close(leader);
        leader = -1;
    }
}

}  // namespace corvid
