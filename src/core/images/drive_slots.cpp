#include "core/images/drive_slots.h"

namespace corvid {

std::int32_t maxTrackForSize(std::uint64_t imageBytes) {
    if (imageBytes < 200000) {
        return 34;
    }
    if (imageBytes < 500000) {
        return 76;
    }
    return 2047;
}

std::string cannotOpenMessage(std::string_view path, std::string_view systemText) {
    while (!systemText.empty()) {
        const char last = systemText.back();
        if (last != '.' && last != ' ' && last != '\r' && last != '\n') {
            break;
        }
        systemText.remove_suffix(1);
    }
    std::string message = "Cannot open file \"";
    message.append(path);
    message.append("\". ");
    message.append(systemText);
    return message;
}

MountResult DriveSlots::mount(std::int32_t drive, const std::filesystem::path& path) {
    return mount(drive, path, false);
}

MountResult DriveSlots::mount(std::int32_t drive, const std::filesystem::path& path, bool protect) {
    MountResult result;
    const std::u8string utf8 = path.u8string();
    const std::string_view shown(reinterpret_cast<const char*>(utf8.data()), utf8.size());
    if (drive < 0 || drive >= kDriveSlots) {
        result.systemText = "There is no such drive";
        result.error = cannotOpenMessage(shown, result.systemText);
        return result;
    }
    unmount(drive);
    ImageFile file = ImageFile::open(path, result.systemText);
    if (!file.isOpen()) {
        result.error = cannotOpenMessage(shown, result.systemText);
        return result;
    }
    return mount(drive, std::move(file), path, protect);
}

MountResult DriveSlots::mount(std::int32_t drive, ImageFile file, const std::filesystem::path& path,
                              bool protect) {
    MountResult result;
    if (drive < 0 || drive >= kDriveSlots || !file.isOpen()) {
        const std::u8string utf8 = path.u8string();
        result.systemText =
            drive < 0 || drive >= kDriveSlots ? "There is no such drive" : "The file is not open";
        result.error = cannotOpenMessage(
            std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()),
            result.systemText);
        return result;
    }
    unmount(drive);
    result.mounted = true;
    result.imageBytes = file.size();
    result.maxTrack = maxTrackForSize(result.imageBytes);
    result.readOnly = file.isReadOnly();
    result.writeProtected = protect || result.readOnly;
    if (result.readOnly) {
        result.notice = kOpenedReadOnlyNotice;
    }
    driveFiles[drive] = std::move(file);
    protectedFlags[drive] = result.writeProtected;
    mountedPaths[drive] = path;
    return result;
}

void DriveSlots::unmount(std::int32_t drive) {
    if (drive >= 0 && drive < kDriveSlots) {
        driveFiles[drive].close();
        protectedFlags[drive] = false;
        mountedPaths[drive].clear();
    }
}

void DriveSlots::unmountAll() {
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        unmount(drive);
    }
}

bool DriveSlots::setProtected(std::int32_t drive, bool protect) {
    if (!isLoaded(drive) || (!protect && driveFiles[drive].isReadOnly())) {
        return false;
    }
    protectedFlags[drive] = protect;
    return true;
}

std::filesystem::path DriveSlots::mountedPath(std::int32_t drive) const {
    return isLoaded(drive) ? mountedPaths[drive] : std::filesystem::path();
}

bool DriveSlots::isProtected(std::int32_t drive) const {
    return isLoaded(drive) && protectedFlags[drive];
}

bool DriveSlots::isLoaded(std::int32_t drive) const {
    return drive >= 0 && drive < kDriveSlots && driveFiles[drive].isOpen();
}

ImageFile* DriveSlots::image(std::int32_t drive) {
    return isLoaded(drive) ? &driveFiles[drive] : nullptr;
}

std::uint16_t DriveSlots::loadedMask() const {
    std::uint16_t mask = 0;
    for (std::int32_t i = 0; i < kDriveSlots; ++i) {
        if (driveFiles[i].isOpen()) {
            mask = static_cast<std::uint16_t>(mask | (1u << i));
        }
    }
    return mask;
}

}  // namespace corvid
