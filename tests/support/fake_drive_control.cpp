/*
 * Keeps each drive's state, open image file and checkpoint list in three vectors indexed by drive
 * number, sized at construction and reached through at(), so an unknown drive throws
 * std::out_of_range. mount, unmount, setProtected, checkpoint and revert each bump calls; those
 * that change what drives() reports also bump changes and then tell the watcher, if one is set. A
 * test can thus see both how often the control was asked and how often it notified.
 */
#include "fake_drive_control.h"

#include <algorithm>

namespace corvid::testing {

// Drives are numbered 0 to driveCount - 1, each starting unmounted with default state and only its
// number set.
FakeDriveControl::FakeDriveControl(std::int32_t driveCount) {
    for (std::int32_t drive = 0; drive < driveCount; ++drive) {
        DriveState state;
        state.drive = drive;
        states.push_back(state);
    }
    files.resize(static_cast<std::size_t>(driveCount));
    checkpoints.resize(static_cast<std::size_t>(driveCount));
}

std::uint64_t FakeDriveControl::addCheckpoint(std::int32_t drive, CheckpointReason reason,
                                              std::uint64_t revertedTo) {
    Checkpoint c;
    c.id = ++lastCheckpoint;
    // Ids are counted across all drives, not per drive, and the time is derived from the id, so
    // checkpoint 3 is stamped at 3000 ms and tests can predict it.
    c.unixMs = static_cast<std::int64_t>(c.id) * 1000;
    c.reason = reason;
    // Records the drive's current byte count, not its content.
    c.imageBytes = states.at(drive).bytes;
    c.revertedTo = revertedTo;
    checkpoints.at(drive).push_back(c);
    return c.id;
}

DriveHistory FakeDriveControl::history(std::int32_t drive) const {
    // An unmounted or scratch drive reports an error along with an empty list.
    if (!states.at(drive).keepsHistory) {
        return {{}, "drive " + std::to_string(drive) + "'s image keeps no history"};
    }
    return {checkpoints.at(drive), {}};
}

HistoryOutcome FakeDriveControl::checkpoint(std::int32_t drive) {
    ++calls;
    if (!states.at(drive).keepsHistory) {
        return {false, 0, "drive " + std::to_string(drive) + "'s image keeps no history"};
    }
    return {true, addCheckpoint(drive, CheckpointReason::Requested), {}};
}

HistoryOutcome FakeDriveControl::revert(std::int32_t drive, std::uint64_t checkpoint) {
    ++calls;
    // keepsHistory is not checked here, but an unmounted or scratch drive's list is empty, so any
    // id fails on it.
    const std::vector<Checkpoint>& kept = checkpoints.at(drive);
    if (std::none_of(kept.begin(), kept.end(),
                     [checkpoint](const Checkpoint& c) { return c.id == checkpoint; })) {
        return {false, 0, "there is no checkpoint " + std::to_string(checkpoint)};
    }
    // The checkpoint for the replaced state comes first, then the Reverted one, whose id is
    // returned; the image's bytes are left as they are.
    addCheckpoint(drive, CheckpointReason::BeforeRevert);
    ++changes;
    if (watcher) {
        watcher(SessionChange::Drives);
    }
    return {true, addCheckpoint(drive, CheckpointReason::Reverted, checkpoint), {}};
}

ControlOutcome FakeDriveControl::mount(MountRequest request) {
    ++calls;
    // The one-shot failure is consumed before the request is looked at, so it fails whatever mount
    // comes next and leaves the drive untouched.
    if (failNextMount) {
        std::string message = *failNextMount;
        failNextMount.reset();
        return ControlOutcome::failure(message);
    }
    // Only a request carrying an opened file is taken; the file is moved into files, so the drive
    // holds it open until an unmount or a later mount replaces it.
    auto* opened = std::get_if<MountRequest::Opened>(&request.source);
    if (opened == nullptr) {
        return ControlOutcome::failure("a remote mount hands over the file it opened");
    }
    const std::int32_t drive = request.drive;
    DriveState& state = states.at(drive);
    state.image = request.path.filename().string();
    state.path = request.path;
    state.bytes = opened->file.size();
    files.at(drive) = std::move(opened->file);
    state.writeProtected = request.writeProtect;
    state.scratch = request.scratch;
    state.keepsHistory = !request.scratch;
    // A remount starts a fresh history whose first entry is the mount; a scratch mount still
    // spends an id on that entry before clearing it.
    checkpoints.at(drive).clear();
    addCheckpoint(drive, CheckpointReason::Mounted);
    if (request.scratch) {
        // A scratch disk keeps no history.
        checkpoints.at(drive).clear();
    }
    ++changes;
    if (watcher) {
        watcher(SessionChange::Drives);
    }
    return ControlOutcome::success();
}

ControlOutcome FakeDriveControl::unmount(std::int32_t drive) {
    ++calls;
    DriveState& state = states.at(drive);
    state.image.reset();
    // Closes the drive's file and resets every field of its state except the drive number and the
    // activity lamps and track.
    files.at(drive).close();
    state.path.clear();
    state.bytes = 0;
    state.writeProtected = false;
    state.scratch = false;
    state.keepsHistory = false;
    checkpoints.at(drive).clear();
    ++changes;
    if (watcher) {
        watcher(SessionChange::Drives);
    }
    return ControlOutcome::success();
}

ControlOutcome FakeDriveControl::setProtected(std::int32_t drive, bool on) {
    ++calls;
    // Accepted on any drive, mounted or not, and notified as a change even when the flag already
    // had that value.
    states.at(drive).writeProtected = on;
    ++changes;
    if (watcher) {
        watcher(SessionChange::Drives);
    }
    return ControlOutcome::success();
}

DriveActivity FakeDriveControl::activity(std::int32_t drive) const {
    // The third field is always false; the lamps and track come only from showActivity.
    const DriveState& shown = states.at(static_cast<std::size_t>(drive));
    return DriveActivity{shown.diskEnable, shown.headLoad, false, shown.track};
}

void FakeDriveControl::showActivity(std::int32_t drive, bool lit, std::int32_t track) {
    DriveState& shown = states.at(static_cast<std::size_t>(drive));
    shown.diskEnable = lit;
    shown.headLoad = lit;
    shown.track = track;
    // Activity counts as a change too, but the watcher hears SessionChange::Activity rather than
    // Drives.
    ++changes;
    if (watcher) {
        watcher(SessionChange::Activity);
    }
}

}  // namespace corvid::testing
