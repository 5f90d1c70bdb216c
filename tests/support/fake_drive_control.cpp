#include "fake_drive_control.h"

#include <algorithm>

namespace corvid::testing {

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
    c.unixMs = static_cast<std::int64_t>(c.id) * 1000;
    c.reason = reason;
    c.imageBytes = states.at(drive).bytes;
    c.revertedTo = revertedTo;
    checkpoints.at(drive).push_back(c);
    return c.id;
}

ControlOutcome FakeDriveControl::mountScratch(std::int32_t drive, ImageFile file,
                                              const std::filesystem::path& path) {
    const ControlOutcome outcome = mount(drive, std::move(file), path, false);
    if (outcome.ok) {
        states.at(drive).scratch = true;
        states.at(drive).keepsHistory = false;
        checkpoints.at(drive).clear();
    }
    return outcome;
}

DriveHistory FakeDriveControl::history(std::int32_t drive) const {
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
    const std::vector<Checkpoint>& kept = checkpoints.at(drive);
    if (std::none_of(kept.begin(), kept.end(),
                     [checkpoint](const Checkpoint& c) { return c.id == checkpoint; })) {
        return {false, 0, "there is no checkpoint " + std::to_string(checkpoint)};
    }
    addCheckpoint(drive, CheckpointReason::BeforeRevert);
    ++changes;
    if (watcher) {
        watcher(SessionChange::Drives);
    }
    return {true, addCheckpoint(drive, CheckpointReason::Reverted, checkpoint), {}};
}

ControlOutcome FakeDriveControl::mount(std::int32_t drive, ImageFile file,
                                       const std::filesystem::path& path, bool writeProtect) {
    ++calls;
    if (failNextMount) {
        std::string message = *failNextMount;
        failNextMount.reset();
        return ControlOutcome::failure(message);
    }
    DriveState& state = states.at(drive);
    state.image = path.filename().string();
    state.path = path;
    state.bytes = file.size();
    files.at(drive) = std::move(file);
    state.writeProtected = writeProtect;
    state.scratch = false;
    state.keepsHistory = true;
    checkpoints.at(drive).clear();
    addCheckpoint(drive, CheckpointReason::Mounted);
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
    states.at(drive).writeProtected = on;
    ++changes;
    if (watcher) {
        watcher(SessionChange::Drives);
    }
    return ControlOutcome::success();
}

DriveActivity FakeDriveControl::activity(std::int32_t drive) const {
    const DriveState& shown = states.at(static_cast<std::size_t>(drive));
    return DriveActivity{shown.diskEnable, shown.headLoad, false, shown.track};
}

void FakeDriveControl::showActivity(std::int32_t drive, bool lit, std::int32_t track) {
    DriveState& shown = states.at(static_cast<std::size_t>(drive));
    shown.diskEnable = lit;
    shown.headLoad = lit;
    shown.track = track;
    ++changes;
    if (watcher) {
        watcher(SessionChange::Activity);
    }
}

}  // namespace corvid::testing
