#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/protocol/packet.h"

namespace corvid {

class ActivityModel;
class DriveSlots;
class SerialPort;
class ServiceEvents;

// The clock the data phase's deadline is kept on: a session's steady clock, or a test's.
using SteadyTime = std::chrono::steady_clock::duration;
using SteadyClock = std::function<SteadyTime()>;

// Serves "READ" and "WRIT": tracks at offset track × length of the image in the slot.
class TrackTransfers {
  public:
    TrackTransfers(SerialPort& port, DriveSlots& driveFiles, ActivityModel& indicators,
                   ServiceEvents& events, SteadyClock clock);

    void HandleRead(const CommandPacket& packet);
    // Answers the request. An accepted write leaves the transfers waiting for its block: the
    // data phase is a state, served by serveBlock() as bytes come, never a wait in here.
    void HandleWrite(const CommandPacket& packet);

    // The data phase of an accepted write: the block of `request`, `received` bytes of it in
    // so far, wanted before `deadline`.
    struct BlockWait {
        TrackRequest request;
        SteadyTime deadline{};
        std::size_t received = 0;
    };
    bool waitingForBlock() const { return wait.has_value(); }
    // Whether the exchange in progress is one of `drive`'s.
    bool waitingFor(std::int32_t drive) const {
        return wait.has_value() && wait->request.driveNum == drive;
    }
    std::optional<SteadyTime> blockDeadline() const {
        return wait ? std::optional<SteadyTime>(wait->deadline) : std::nullopt;
    }
    // Takes what has arrived of the block, never a byte beyond it. Once the block is whole
    // the track is written (or not) and the "WSTA" goes out; once the deadline has come with
    // the block short, "WSTA" 2. Returns the bytes read.
    std::size_t serveBlock();
    // The port is going away: the exchange ends as one whose block never came ("WSTA" 2,
    // the image untouched).
    void abandonBlock();

    // The line's rate, which a slow line's data phase is made long enough for (see
    // dataPhaseLength); 0 while not known.
    void setLineRate(std::int32_t baudRate) { lineRate = baudRate; }

    // When on, a written track is flushed to stable storage before its status goes out, and
    // a failed flush is reported as a short write.
    void setSyncWrites(bool on) { syncWrites = on; }

  private:
    WstaStatus storeTrack(const TrackRequest& request);
    void endExchange(WstaStatus outcome);

    SerialPort& port;
    DriveSlots& driveFiles;
    ActivityModel& indicators;
    ServiceEvents& events;
    SteadyClock clock;
    bool syncWrites = false;
    std::int32_t lineRate = 0;
    std::optional<BlockWait> wait;
    std::array<std::uint8_t, kTrackBufSize> trackBuf{};
};

}  // namespace corvid
