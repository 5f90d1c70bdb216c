#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/images/drive_slots.h"
#include "core/images/image_file.h"
#include "core/images/mount_request.h"
#include "core/session/line_counters.h"
#include "core/session/session_events.h"

namespace corvid {

// One drive as a remote control shows it.
struct DriveState {
    std::int32_t drive = 0;
    // The image's file name, or nothing for an empty drive.
    std::optional<std::string> image;
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    bool writeProtected = false;
    bool diskEnable = false;
    bool headLoad = false;
    // The last track or block the drive was asked for.
    std::int32_t track = 0;
    // "Track" or "Block", as the window's caption says.
    std::string trackCaption = "Track";
    // Served as a scratch disk: its writes are thrown away when it is unmounted.
    bool scratch = false;
    // The image keeps an undo history: history() and revert() work on it.
    bool keepsHistory = false;
};

// What a drive's lamps and track panel show (drives 0-3; the others have none).
struct DriveActivity {
    bool diskEnable = false;
    bool headLoad = false;
    // The panel says "Block" rather than "Track".
    bool blockCaption = false;
    std::int32_t track = 0;
};

// The serial link as a remote control shows it.
struct LinkState {
    PortStatus port;
    // When the last command packet arrived, in milliseconds since the Unix epoch; 0 before
    // the first.
    std::int64_t lastPacketUnixMs = 0;
};

struct ControlOutcome {
    bool ok = false;
    // The whole message to show when not ok, with the system's own text.
    std::string error;

    static ControlOutcome success() { return ControlOutcome{true, {}}; }
    static ControlOutcome failure(std::string message) {
        return ControlOutcome{false, std::move(message)};
    }
};

// What a remote control may do to a running server. Calls come from the server's own thread,
// between ticks, so an implementation needs no locks.
class DriveControl {
  public:
    virtual ~DriveControl() = default;
    // The drives the front end serves (0-3 for the window, 0-15 headless), in order.
    virtual std::vector<DriveState> drives() const = 0;
    // A page hands over a file it opened already (MountRequest::opened), so the image served
    // is the one that was checked. A scratch request serves reads and writes, keeps the writes
    // in memory and throws them away at the unmount; the file never changes.
    virtual ControlOutcome mount(MountRequest request) = 0;
    virtual ControlOutcome unmount(std::int32_t drive) = 0;
    virtual ControlOutcome setProtected(std::int32_t drive, bool on) = 0;
    // The drive image's checkpoints, oldest first, each with its time and what was written
    // after it; `error` says why there are none (an empty or scratch drive, no history).
    virtual DriveHistory history(std::int32_t drive) const = 0;
    // A checkpoint of the drive's image now.
    virtual HistoryOutcome checkpoint(std::int32_t drive) = 0;
    // Puts the drive's image back as it was at a checkpoint; the outcome names the checkpoint
    // that stands for the image now (the revert's own, so it can be undone).
    virtual HistoryOutcome revert(std::int32_t drive, std::uint64_t checkpoint) = 0;
    // Runs `change` once `drive` may be changed: at once, or, while a write to it waits for
    // its block, when that exchange has ended. Mounts, unmounts, protection and reverts go
    // through it, so nothing is changed half-way through a write.
    virtual void whenDriveFree(std::int32_t, std::function<void()> change) { change(); }
    // Grows whenever anything drives() reports changes, so a page can tell when to redraw.
    virtual std::uint64_t changeCount() const = 0;

    // The lamps and track of one drive as drives() would report them, without its cost:
    // nothing is allocated or read from disk, so it can be asked at every change.
    virtual DriveActivity activity(std::int32_t) const { return {}; }
    virtual LinkState link() const { return {}; }
    // What the line carried and what went wrong on it, or null where nothing counts; its
    // times are on the clock sessionNow() reads.
    virtual const LineCounters* lineCounters() const { return nullptr; }
    virtual LineCounters::Time sessionNow() const { return {}; }
    // `changed` is called on the server's thread at every change, possibly in the middle of
    // a transfer: it must return at once and may only call activity(). Empty stops it.
    virtual void watchChanges(std::function<void(SessionChange)>) {}
};

}  // namespace corvid
