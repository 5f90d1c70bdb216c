#pragma once

#include <chrono>
#include <utility>

#include "core/display/activity_model.h"
#include "core/images/drive_slots.h"
#include "core/protocol/poller.h"
#include "core/protocol/transfers.h"

namespace corvid {

class DriveDisplay;
class SerialPort;
class ServiceEvents;

// The whole drive service wired together: the slot table, the activity model, the track
// transfers and the poller. A serving session owns one and keeps it to itself; front ends go
// through the session. Its parts stay open for the core's own tests and benchmarks.
class DriveServer {
  public:
    // `clock` keeps the data phase's deadline: a session's own, or a test's fake one.
    DriveServer(
        SerialPort& port, DriveDisplay& display, ServiceEvents& events,
        SteadyClock clock = [] { return std::chrono::steady_clock::now().time_since_epoch(); })
        : indicators(driveFiles, display),
          transfers(port, driveFiles, indicators, events, std::move(clock)),
          poller(port, driveFiles, indicators, transfers, events) {}

    // Mounts an image into a slot and sets the drive's gauge range from its size.
    MountResult mount(MountRequest request) {
        const std::int32_t drive = request.drive;
        MountResult result = driveFiles.mount(std::move(request));
        if (result.mounted && drive < kWindowDrives) {
            indicators.imageMounted(drive, result.maxTrack);
        }
        return result;
    }

    // Puts a drive's image back as it was at a checkpoint. For the controller it is a disk
    // change, as a mount is: the gauge's range follows the image's size again.
    HistoryOutcome revert(std::int32_t drive, std::uint64_t checkpoint) {
        HistoryOutcome outcome = driveFiles.revert(drive, checkpoint);
        if (outcome.ok && drive < kWindowDrives) {
            indicators.imageMounted(drive, maxTrackForSize(driveFiles.image(drive)->size()));
        }
        return outcome;
    }

    // Empties a slot and resets the drive's number, bar and lamps.
    void unmount(std::int32_t drive) {
        driveFiles.unmount(drive);
        if (drive >= 0 && drive < kWindowDrives) {
            indicators.imageUnmounted(drive);
        }
    }

    DriveServer(const DriveServer&) = delete;
    DriveServer& operator=(const DriveServer&) = delete;

    DriveSlots driveFiles;
    ActivityModel indicators;
    TrackTransfers transfers;
    RequestPoller poller;
};

}  // namespace corvid
