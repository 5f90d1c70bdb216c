#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/session/drive_control.h"
#include "core/session/serving_session.h"
#include "core/session/session_events.h"

namespace corvid {

// The drives of a serving session as a remote control sees and changes them. Mounts made
// anywhere else (the window's buttons, the command line) show here too, since every answer
// is read from the session itself. It takes the session's change handler for as long as it
// lives, so there is one per session.
class SessionDriveControl final : public DriveControl {
  public:
    // Serves drives 0 to driveCount - 1 (4 for the window, 16 headless).
    SessionDriveControl(ServingSession& session, std::int32_t driveCount);
    ~SessionDriveControl() override;
    SessionDriveControl(const SessionDriveControl&) = delete;
    SessionDriveControl& operator=(const SessionDriveControl&) = delete;

    std::vector<DriveState> drives() const override;
    ControlOutcome mount(MountRequest request) override;
    // Emptying an empty drive is no error: the drive is as asked.
    ControlOutcome unmount(std::int32_t drive) override;
    // Told of every unmount asked through here, of an empty drive too (the session says
    // nothing of that one): the console then forgets an image it remembers for that drive.
    void whenUnmountAsked(std::function<void(std::int32_t drive)> asked) {
        unmountAsked = std::move(asked);
    }
    ControlOutcome setProtected(std::int32_t drive, bool on) override;
    void whenDriveFree(std::int32_t drive, std::function<void()> change) override {
        session.whenDriveFree(drive, std::move(change));
    }
    DriveHistory history(std::int32_t drive) const override;
    HistoryOutcome checkpoint(std::int32_t drive) override;
    HistoryOutcome revert(std::int32_t drive, std::uint64_t checkpoint) override;
    // Counts the session's drive and activity events as they happen, so a change from any
    // source counts, even one undone before the next call: the page's own, the window's, the
    // line's lamps and tracks.
    std::uint64_t changeCount() const override { return changes; }
    DriveActivity activity(std::int32_t drive) const override;
    LinkState link() const override;
    const LineCounters* lineCounters() const override { return &session.counters(); }
    LineCounters::Time sessionNow() const override { return session.now(); }
    void watchChanges(std::function<void(SessionChange)> changed) override {
        watcher = std::move(changed);
    }

  private:
    bool served(std::int32_t drive) const { return drive >= 0 && drive < driveCount; }
    DriveState stateOf(std::int32_t drive) const;
    void sessionChanged(SessionChange change);

    ServingSession& session;
    std::int32_t driveCount = 0;
    std::uint64_t changes = 0;
    std::function<void(SessionChange)> watcher;
    std::function<void(std::int32_t drive)> unmountAsked;
};

// Passes every session event on to `inner` and calls `drivesChanged` with the drive after each
// mount, unmount, change of protection and revert, whoever made it.
class DriveChangeTap final : public PassingEvents {
  public:
    DriveChangeTap(SessionEvents& inner, std::function<void(std::int32_t drive)> drivesChanged)
        : PassingEvents(inner), drivesChanged(std::move(drivesChanged)) {}

    void driveMounted(std::int32_t drive, const std::filesystem::path& path) override;
    void driveUnmounted(std::int32_t drive) override;
    void driveProtectionChanged(std::int32_t drive, bool on) override;
    void driveReverted(std::int32_t drive, std::uint64_t checkpoint) override;

  private:
    void changed(std::int32_t drive) {
        if (drivesChanged) {
            drivesChanged(drive);
        }
    }

    std::function<void(std::int32_t drive)> drivesChanged;
};

}  // namespace corvid
