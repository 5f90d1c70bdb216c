#pragma once

#include <chrono>
#include <optional>

namespace corvid {

// When to try a lost port again: once a second from the moment it was lost, never in a
// busy loop. The caller brings the time, so a test needs no real waiting.
class ReconnectSchedule {
  public:
    using Time = std::chrono::steady_clock::duration;
    static constexpr std::chrono::seconds kRetryInterval{1};

    // The port failed for good at `now`: the first attempt falls due a second later.
    void lost(Time now);
    // True while the port is lost and an attempt falls due at `now`.
    bool due(Time now) const;
    // An attempt failed at `now`: the next one a second later.
    void failed(Time now);
    // The port is open again.
    void reopened();

    bool waiting() const { return isWaiting; }
    // When the next attempt falls due; empty while nothing is lost.
    std::optional<Time> nextAttemptAt() const {
        return isWaiting ? std::optional<Time>(nextAttempt) : std::nullopt;
    }

  private:
    bool isWaiting = false;
    Time nextAttempt{};
};

}  // namespace corvid
