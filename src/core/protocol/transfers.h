#pragma once

#include <array>
#include <cstdint>

#include "core/protocol/packet.h"

namespace corvid {

class ActivityModel;
class DriveSlots;
class SerialPort;
class ServiceEvents;

// Serves "READ" and "WRIT": tracks at offset track × length of the image in the slot.
class TrackTransfers {
  public:
    TrackTransfers(SerialPort& port, DriveSlots& driveFiles, ActivityModel& indicators,
                   ServiceEvents& events);

    void HandleRead(const CommandPacket& packet);
    // Blocks for the data phase of an accepted write, at most dataTimeouts.
    void HandleWrite(const CommandPacket& packet);

    // When on, a written track is flushed to stable storage before its status goes out, and
    // a failed flush is reported as a short write.
    void setSyncWrites(bool on) { syncWrites = on; }

  private:
    WstaStatus receiveTrack(const TrackRequest& request);

    SerialPort& port;
    DriveSlots& driveFiles;
    ActivityModel& indicators;
    ServiceEvents& events;
    bool syncWrites = false;
    std::array<std::uint8_t, kTrackBufSize> trackBuf{};
};

}  // namespace corvid
