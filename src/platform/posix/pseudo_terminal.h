#pragma once

#include <string>

namespace corvid {

// A pseudo-terminal with raw bytes both ways: a program opens the follower by its path as it
// would a serial port, and whoever holds the leader plays the far end of the line. The
// follower is held open too, so programs on it may come and go without the line hanging up.
// Both ends close when it goes. POSIX only.
class PseudoTerminal {
  public:
    struct Options {
        bool nonBlockingLeader = false;
        // Programs started meanwhile must not hold either end, or closing the leader would
        // not hang the line up.
        bool closeOnExec = true;
    };

    PseudoTerminal() : PseudoTerminal(Options{}) {}
    explicit PseudoTerminal(Options options);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return leader >= 0; }
    // The system's reason when it could not be made.
    const std::string& error() const { return failure; }
    int leaderFd() const { return leader; }
    const std::string& followerPath() const { return path; }

    // The far end goes away: the follower's side sees the line hang up.
    void closeLeader();

  private:
    int leader = -1;
    int follower = -1;
    std::string path;
    std::string failure;
};

}  // namespace corvid
