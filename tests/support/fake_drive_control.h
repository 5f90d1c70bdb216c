#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/session/drive_control.h"

namespace corvid::testing {

// Drives held in memory, as a serving session would report them, with a switch to make the
// next mount fail the way a real one can.
class FakeDriveControl final : public DriveControl {
  public:
    explicit FakeDriveControl(std::int32_t driveCount);

    std::vector<DriveState> drives() const override { return states; }
    ControlOutcome mount(MountRequest request) override;
    ControlOutcome unmount(std::int32_t drive) override;
    ControlOutcome setProtected(std::int32_t drive, bool on) override;
    // A mounted drive's checkpoints: one at the mount, one per checkpoint() and two per revert
    // (the state it replaced and its own), as a real history gives them.
    DriveHistory history(std::int32_t drive) const override;
    HistoryOutcome checkpoint(std::int32_t drive) override;
    HistoryOutcome revert(std::int32_t drive, std::uint64_t checkpoint) override;
    std::uint64_t changeCount() const override { return changes; }
    DriveActivity activity(std::int32_t drive) const override;
    void watchChanges(std::function<void(SessionChange)> changed) override {
        watcher = std::move(changed);
    }
    const LineCounters* lineCounters() const override { return &lineCounts; }
    LineCounters::Time sessionNow() const override { return now; }

    // Lights a drive's lamps and moves its track, as a served request would, and tells the
    // watcher as a session does.
    void showActivity(std::int32_t drive, bool lit, std::int32_t track);
    bool watched() const { return static_cast<bool>(watcher); }
    // Tells the watcher the line's counters moved, as a session does at a reply or a drop.
    void lineMoved() {
        if (watcher) {
            watcher(SessionChange::Line);
        }
    }

    const DriveState& state(std::int32_t drive) const { return states.at(drive); }
    // The open file a drive was handed, to read what it would serve.
    ImageFile& file(std::int32_t drive) { return files.at(drive); }
    // What the line counted, as a session would keep it, and the session's clock.
    LineCounters lineCounts;
    LineCounters::Time now{};
    // The next mount fails with this message.
    std::optional<std::string> failNextMount;
    int calls = 0;

  private:
    std::uint64_t addCheckpoint(std::int32_t drive, CheckpointReason reason,
                                std::uint64_t revertedTo = 0);

    std::vector<DriveState> states;
    // The files the page opened and handed over, kept open as a drive keeps its image.
    std::vector<ImageFile> files;
    std::vector<std::vector<Checkpoint>> checkpoints;
    std::uint64_t lastCheckpoint = 0;
    std::uint64_t changes = 0;
    std::function<void(SessionChange)> watcher;
};

}  // namespace corvid::testing
