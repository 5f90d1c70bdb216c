#pragma once

#include <chrono>
#include <cstdint>

#include "core/protocol/poller.h"

namespace corvid {

// The poll interval: one tick every 10 ms while a tick has work.
inline constexpr std::chrono::milliseconds kPollInterval{10};

// What the poller has in hand once a tick (or an arrival) is done.
struct PollerState {
    // Bytes were read, or the port said bytes arrived, since the last tick.
    bool bytesArrived = false;
    // Bytes of a packet received so far (0-9).
    std::int32_t pendingBytes = 0;
    // Empty polls since the last valid packet.
    std::int32_t quietPolls = 0;
    // A port error waits to be shown.
    bool portErrorPending = false;
    // An accepted write waits for its block.
    bool waitingForBlock = false;
};

// Whether the 10 ms tick must keep running. A tick that can only find the line empty with
// the lamps already grey changes nothing anyone can see, so at rest the loop waits for the
// port instead. The tick runs while bytes may be waiting, a packet is half received (the
// empty poll that drops it must come), the quiet count is short of the idle action, a port
// error waits to be shown, or a write waits for its block (a line that cannot say when bytes
// arrive still gets them read).
constexpr bool tickHasWork(const PollerState& s) {
    return s.bytesArrived || s.pendingBytes > 0 || s.quietPolls < kQuietPolls ||
           s.portErrorPending || s.waitingForBlock;
}

// The first tick time after `after` on the 10 ms grid that starts at `epoch`. Ticks keep to
// one grid, so stopping and restarting the tick moves no tick from where the steady timer
// would have put it.
template <typename Duration>
constexpr Duration nextGridTick(Duration epoch, Duration after) {
    const Duration interval = std::chrono::duration_cast<Duration>(kPollInterval);
    if (after < epoch) {
        return epoch;
    }
    return epoch + ((after - epoch) / interval + 1) * interval;
}

}  // namespace corvid
