#include "fake_drive_control.h"

namespace corvid::testing {

FakeDriveControl::FakeDriveControl(std::int32_t driveCount) {
    for (std::int32_t drive = 0; drive < driveCount; ++drive) {
        DriveState state;
        state.drive = drive;
        states.push_back(state);
    }
    files.resize(static_cast<std::size_t>(driveCount));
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
    ++changes;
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
    ++changes;
    return ControlOutcome::success();
}

ControlOutcome FakeDriveControl::setProtected(std::int32_t drive, bool on) {
    ++calls;
    states.at(drive).writeProtected = on;
    ++changes;
    return ControlOutcome::success();
}

}  // namespace corvid::testing
