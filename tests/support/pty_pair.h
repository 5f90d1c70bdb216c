#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvid::testing {

// A pseudo-terminal: the server opens the follower by its path, the test plays the
// controller on the leader. Both ends close when it goes.
class PtyPair {
  public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return leader >= 0; }
    const std::string& followerPath() const { return path; }
    int leaderFd() const { return leader; }

    void send(const std::vector<std::uint8_t>& bytes) const;
    // Reads up to `count` bytes from the leader, waiting at most `within` in all.
    std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds within) const;
    // Closes the leader: the far end hangs up.
    void hangUp();

  private:
    int leader = -1;
    // Held open so the pty stays alive while the server opens and closes its end.
    int follower = -1;
    std::string path;
};

}  // namespace corvid::testing
