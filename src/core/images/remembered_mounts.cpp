#include "core/images/remembered_mounts.h"

namespace corvid {

std::filesystem::path pathFromUtf8(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string mountRemembered(const std::vector<RememberedMount>& mounts,
                            const MountFunction& mount) {
    std::string failures;
    int failed = 0;
    for (const RememberedMount& remembered : mounts) {
        const MountResult result =
            mount(remembered.drive, pathFromUtf8(remembered.path), remembered.writeProtected);
        if (result.mounted) {
            continue;
        }
        ++failed;
        failures.append(failures.empty() ? " " : "; ");
        failures.append("drive " + std::to_string(remembered.drive) + " \"" + remembered.path +
                        "\" (" + result.systemText + ")");
    }
    if (failed == 0) {
        return {};
    }
    // One message for all of them: a moved folder of disks should not mean a box per drive.
    return "Could not open " + std::to_string(failed) +
           (failed == 1 ? " remembered image:" : " remembered images:") + failures;
}

std::string mountRemembered(const std::vector<RememberedMount>& mounts, DriveSlots& slots) {
    return mountRemembered(
        mounts, [&slots](std::int32_t drive, const std::filesystem::path& path, bool protect) {
            return slots.mount(drive, path, protect);
        });
}

std::vector<RememberedMount> rememberSlots(const DriveSlots& slots, std::int32_t drives) {
    std::vector<RememberedMount> mounts;
    for (std::int32_t drive = 0; drive < drives && drive < kDriveSlots; ++drive) {
        if (!slots.isLoaded(drive)) {
            continue;
        }
        const std::u8string path = slots.mountedPath(drive).u8string();
        mounts.push_back({drive, slots.isProtected(drive), std::string(path.begin(), path.end())});
    }
    return mounts;
}

}  // namespace corvid
