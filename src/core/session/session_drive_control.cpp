/*
 * Adapts a ServingSession to the control page: it reads drive and link state from the session and
 * checks each drive number before passing mounts, unmounts, protection and history calls on. It
 * turns refusals into ControlOutcome texts such as "there is no drive 7". From construction to
 * destruction it holds the session's one change handler, counting drive and activity changes and
 * passing every change to its watcher. DriveChangeTap passes the four drive events on, then calls
 * changed with the drive.
 */
#include "core/session/session_drive_control.h"

#include <chrono>
#include <string>

namespace corvid {

namespace {

bool lit(const ActivityModel& activity, Lamp lamp) {
    return activity.lamp(lamp) != LampColour::Grey;
}

std::string driveName(std::int32_t drive) {
    return "drive " + std::to_string(drive);
}

}  // namespace

SessionDriveControl::SessionDriveControl(ServingSession& session, std::int32_t driveCount)
    : session(session), driveCount(driveCount) {
    // Takes the session's only change-handler slot, replacing any earlier handler. The destructor
    // empties it, so the session never calls into a destroyed control.
    session.setChangeHandler([this](SessionChange change) { sessionChanged(change); });
}

SessionDriveControl::~SessionDriveControl() {
    session.setChangeHandler({});
}

void SessionDriveControl::sessionChanged(SessionChange change) {
    // The port and the packets' times are the link's, not the drives'.
    if (change == SessionChange::Drives || change == SessionChange::Activity) {
        ++changes;
    }
    // The watcher hears every kind of change, counted or not.
    if (watcher) {
        watcher(change);
    }
}

DriveState SessionDriveControl::stateOf(std::int32_t drive) const {
    DriveState state;
    state.drive = drive;
    // An empty drive keeps the default path, image and flags; the activity fields are filled
    // either way.
    if (session.drives().isLoaded(drive)) {
        state.path = session.drives().mountedPath(drive);
        const std::u8string name = state.path.filename().u8string();
        // The UTF-8 bytes of the file name are copied as they are into a plain string.
        state.image = std::string(name.begin(), name.end());
        state.bytes = session.drives().servedBytes(drive);
        state.writeProtected = session.drives().isProtected(drive);
        state.scratch = session.drives().isScratch(drive);
        state.keepsHistory = session.drives().keepsHistory(drive);
    }
    const DriveActivity shown = activity(drive);
    state.diskEnable = shown.diskEnable;
    state.headLoad = shown.headLoad;
    state.track = shown.track;
    state.trackCaption = shown.blockCaption ? "Block" : "Track";
    return state;
}

DriveActivity SessionDriveControl::activity(std::int32_t drive) const {
    // The lamps and the track panel exist for the first four drives only.
    if (drive < 0 || drive >= kWindowDrives) {
        return {};
    }
    const ActivityModel& model = session.activity();
    const DrivePanel& panel = model.panel(drive);
    return DriveActivity{lit(model, enableLamp(drive)), lit(model, headLamp(drive)),
                         panel.blockCaption, panel.track};
}

LinkState SessionDriveControl::link() const {
    LinkState state;
    state.port = session.portStatus();
    if (const auto at = session.lastPacketAt()) {
        // The session's clock is steady; the page wants a time of day.
        const auto age = session.now() - *at;
        // For example, a packet 3 s old on the steady clock becomes the wall clock's now minus 3
        // s.
        const auto when = std::chrono::system_clock::now() -
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
        state.lastPacketUnixMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    }
    return state;
}

std::vector<DriveState> SessionDriveControl::drives() const {
    std::vector<DriveState> states;
    // One state per drive from 0 to driveCount - 1, in order.
    states.reserve(static_cast<std::size_t>(driveCount));
    for (std::int32_t drive = 0; drive < driveCount; ++drive) {
        states.push_back(stateOf(drive));
    }
    return states;
}

ControlOutcome SessionDriveControl::mount(MountRequest request) {
    // A drive that served() rejects fails here, before the session is asked.
    if (!served(request.drive)) {
        return ControlOutcome::failure("there is no " + driveName(request.drive));
    }
    const MountResult result = session.mount(std::move(request));
    // The session's own refusal text, for a busy drive, a closing server or a failed mount, is
    // passed through unchanged.
    if (!result.mounted) {
        return ControlOutcome::failure(result.error);
    }
    return ControlOutcome::success();
}

DriveHistory SessionDriveControl::history(std::int32_t drive) const {
    if (!served(drive)) {
        return {{}, "there is no " + driveName(drive)};
    }
    return session.drives().history(drive);
}

HistoryOutcome SessionDriveControl::checkpoint(std::int32_t drive) {
    if (!served(drive)) {
        return {false, 0, "there is no " + driveName(drive)};
    }
    return session.checkpoint(drive);
}

HistoryOutcome SessionDriveControl::revert(std::int32_t drive, std::uint64_t checkpoint) {
    if (!served(drive)) {
        return {false, 0, "there is no " + driveName(drive)};
    }
    return session.revert(drive, checkpoint);
}

ControlOutcome SessionDriveControl::unmount(std::int32_t drive) {
    if (!served(drive)) {
        return ControlOutcome::failure("there is no " + driveName(drive));
    }
    session.unmount(drive);
    // Success is returned and unmountAsked hears of it even when the session queued the unmount
    // for a busy drive.
    if (unmountAsked) {
        unmountAsked(drive);
    }
    return ControlOutcome::success();
}

ControlOutcome SessionDriveControl::setProtected(std::int32_t drive, bool on) {
    if (!served(drive)) {
        return ControlOutcome::failure("there is no " + driveName(drive));
    }
    // An empty drive is caught first, so the message below covers only a refusal from the session.
    if (!session.drives().isLoaded(drive)) {
        return ControlOutcome::failure(driveName(drive) + " has no image");
    }
    if (!session.setProtected(drive, on)) {
        return ControlOutcome::failure(driveName(drive) +
                                       "'s image can only be read, so it stays write-protected");
    }
    return ControlOutcome::success();
}

void DriveChangeTap::driveMounted(std::int32_t drive, const std::filesystem::path& path) {
    // In each of the four methods, the event is passed on before changed(drive) is called.
    PassingEvents::driveMounted(drive, path);
    changed(drive);
}

void DriveChangeTap::driveUnmounted(std::int32_t drive) {
    PassingEvents::driveUnmounted(drive);
    changed(drive);
}

void DriveChangeTap::driveProtectionChanged(std::int32_t drive, bool on) {
    PassingEvents::driveProtectionChanged(drive, on);
    changed(drive);
}

void DriveChangeTap::driveReverted(std::int32_t drive, std::uint64_t checkpoint) {
    PassingEvents::driveReverted(drive, checkpoint);
    changed(drive);
}

}  // namespace corvid
