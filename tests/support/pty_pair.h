#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/pseudo_terminal.h"

namespace corvid::testing {

// A pseudo-terminal: the server opens the follower by its path, the test plays the
// controller on the leader. Both ends close when it goes.
class PtyPair {
  public:
    bool ok() const { return pty.ok(); }
    const std::string& followerPath() const { return pty.followerPath(); }
    int leaderFd() const { return pty.leaderFd(); }

    void send(const std::vector<std::uint8_t>& bytes) const;
    // Reads up to `count` bytes from the leader, waiting at most `within` in all.
    std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds within) const;
    // Closes the leader: the far end hangs up.
    void hangUp() { pty.closeLeader(); }

  private:
    PseudoTerminal pty{{.nonBlockingLeader = true, .closeOnExec = true}};
};

}  // namespace corvid::testing
