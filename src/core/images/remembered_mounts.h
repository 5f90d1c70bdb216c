#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/images/drive_slots.h"

namespace corvid {

// A drive's image as it is kept from one run to the next.
struct RememberedMount {
    std::int32_t drive = 0;
    bool writeProtected = false;
    // UTF-8, whatever the platform.
    std::string path;
    bool operator==(const RememberedMount&) const = default;
};

std::filesystem::path pathFromUtf8(const std::string& utf8);

// Mounts one drive: DriveSlots::mount, or a session's mount that also updates its display.
using MountFunction = std::function<MountResult(MountRequest request)>;

// Mounts every remembered image it can. Returns one message naming all that could not be
// opened and why, or an empty text when every one was mounted.
std::string mountRemembered(const std::vector<RememberedMount>& mounts, const MountFunction& mount);
std::string mountRemembered(const std::vector<RememberedMount>& mounts, DriveSlots& slots);

// What to remember of the slots now: each loaded drive below `drives`, in drive order, with
// its path as mounted and its protection.
std::vector<RememberedMount> rememberSlots(const DriveSlots& slots, std::int32_t drives);

}  // namespace corvid
