#include "core/images/remembered_mounts.h"

#include <cstdint>
#include <string_view>
#include <system_error>

namespace corvid {

namespace {

// The length of the UTF-8 character at the front of `text`, or 0 when none starts there
// (a stray or cut byte, an overlong form, a surrogate, a value past U+10FFFF).
std::size_t characterLength(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    const std::uint8_t second = byte(1);
    const bool bad = (lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
                     (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90);
    return bad ? 0 : length;
}

// Each byte that starts no character becomes U+FFFD.
std::u8string replacingStrayBytes(std::string_view text) {
    std::u8string out;
    while (!text.empty()) {
        const std::size_t length = characterLength(text);
        if (length == 0) {
            out.append(u8"\uFFFD");
            text.remove_prefix(1);
            continue;
        }
        out.append(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace

// Where paths are UTF-16 (Windows) the library converts, and throws for text that is not
// UTF-8, as a damaged or hostile state file may hold: such text names no file there, so its
// stray bytes become U+FFFD and the open that follows fails with its message. Elsewhere a path
// is its bytes, whatever they are.
std::filesystem::path pathFromUtf8(const std::string& utf8) {
    try {
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
    } catch (const std::system_error&) {
        return std::filesystem::path(replacingStrayBytes(utf8));
    }
}

std::string mountRemembered(const std::vector<RememberedMount>& mounts,
                            const MountFunction& mount) {
    std::string failures;
    int failed = 0;
    for (const RememberedMount& remembered : mounts) {
        const MountResult result = mount(MountRequest::byName(
            remembered.drive, pathFromUtf8(remembered.path), remembered.writeProtected));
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
        mounts, [&slots](MountRequest request) { return slots.mount(std::move(request)); });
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
