#pragma once

// What the live views share: the session's thread notes each change in the feed without
// waiting, and the network's thread passes it on to every open stream through the hub.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/session/drive_control.h"

namespace corvid::control {

// Open live views (event streams) at most: each holds a connection for as long as its page
// is open, so a few tabs may, but the rest of the connections are always the API's.
constexpr std::size_t kMaxEventStreams = 8;
// A live view with nothing to say still says so this often, so a vanished peer is noticed
// and nothing between closes the quiet connection.
constexpr auto kHeartbeat = std::chrono::seconds(15);
// The line's counters and the drives' maps go out at most this often while the line is busy.
constexpr auto kLineInterval = std::chrono::milliseconds(200);

// What the session's thread tells the network's about changes, without waiting on it: the
// lamps and tracks as last seen, the last packet's time, and flags.
struct LiveFeed {
    static std::uint64_t pack(const DriveActivity& shown) {
        return (shown.diskEnable ? 1u : 0u) | (shown.headLoad ? 2u : 0u) |
               (shown.blockCaption ? 4u : 0u) |
               (static_cast<std::uint64_t>(static_cast<std::uint32_t>(shown.track)) << 32);
    }
    static DriveActivity unpack(std::uint64_t word) {
        return DriveActivity{(word & 1u) != 0, (word & 2u) != 0, (word & 4u) != 0,
                             static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32))};
    }

    // Called on the session's thread; returns without waiting.
    void storeActivity(const DriveControl& control) {
        for (std::int32_t drive = 0; drive < kWindowDrives; ++drive) {
            activity[static_cast<std::size_t>(drive)].store(pack(control.activity(drive)));
        }
    }

    // Open event streams; with none, changes cost the session nothing.
    std::atomic<std::size_t> watchers{0};
    std::array<std::atomic<std::uint64_t>, kWindowDrives> activity{};
    std::atomic<std::int64_t> lastPacketUnixMs{0};
    // A change is waiting for the network's thread to pass it on.
    std::atomic<bool> posted{false};
    // Something only a snapshot of the drives shows has changed.
    std::atomic<bool> drivesStale{false};
    // A counter of the line moved: a "line" event is due.
    std::atomic<bool> lineStale{false};
};

class EventStream;

// The live views on the network's thread: passes each change on to every open stream.
struct EventHub {
    std::shared_ptr<LiveFeed> feed = std::make_shared<LiveFeed>();
    std::vector<std::shared_ptr<EventStream>> streams;
    // Places taken by live views: counted when a view is let in, before its head is sent, so
    // that views let in together never pass the limit.
    std::size_t places = 0;
    std::array<std::uint64_t, kWindowDrives> sentActivity{};
    std::int64_t sentPacketSecond = -1;
    bool snapshotInFlight = false;
    bool snapshotAgain = false;
    // "line" events: one asked of the session at a time, at most one per kLineInterval.
    bool lineInFlight = false;
    bool lineAgain = false;
    bool lineWaiting = false;
    std::chrono::steady_clock::time_point lineSentAt{};
};

}  // namespace corvid::control
