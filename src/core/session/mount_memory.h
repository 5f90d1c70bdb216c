#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/remembered_mounts.h"
#include "core/session/settings_rules.h"

namespace corvid {

// The window's remembered mounts, kept beside its four settings as values older versions
// never read: "Drive0" to "Drive3" hold the image's path as it is, any characters at all,
// empty for an empty drive; "Drive0Protected" to "Drive3Protected" hold "1" for a
// write-protected drive and "0" otherwise.
inline constexpr std::array<std::string_view, 4> kDrivePathSettings{"Drive0", "Drive1", "Drive2",
                                                                    "Drive3"};
inline constexpr std::array<std::string_view, 4> kDriveProtectedSettings{
    "Drive0Protected", "Drive1Protected", "Drive2Protected", "Drive3Protected"};

// Reads the eight values through `stored`. A missing, empty or non-text path means no mount
// (a value of the wrong type is no reason to stop start-up for something only remembered);
// protection is on only for the text "1".
std::vector<RememberedMount> readRememberedDrives(
    const std::function<StoredSetting(std::string_view name)>& stored);

// All eight values, so a drive emptied since the last run is forgotten. Drives outside 0-3
// are not the window's and are left out.
std::vector<SettingWrite> rememberedDrivesToWrite(const std::vector<RememberedMount>& mounts);

// The headless server's state file (--state FILE), one line per mounted drive:
//
//     DRIVE FLAG PATH
//
// DRIVE is 0 to 15 in decimal, FLAG is "rw" or "ro" (write-protected), then one blank and the
// path in UTF-8 to the end of the line, blanks included. In the path a backslash is written
// "\\", a line feed "\n" and a carriage return "\r", so every path fits on one line. Blank
// lines and lines starting with '#' are skipped; a line may end in CR LF.
struct StateFileRead {
    std::vector<RememberedMount> mounts;
    // One line naming the file and the line when the file is damaged or cannot be read.
    std::string error;
};

std::string formatStateFile(const std::vector<RememberedMount>& mounts);
// `shownName` names the file in an error.
StateFileRead parseStateFile(std::string_view text, std::string_view shownName);

// A missing file means no mounts and no error.
StateFileRead readStateFile(const std::filesystem::path& path);
// Replaces the file as a whole: written beside it under a temporary name, flushed to the disk
// and renamed over it, so a crash leaves either the old file or the new one. Returns an empty
// text, or one line saying why it failed (the old file then stays as it was).
std::string writeStateFile(const std::filesystem::path& path,
                           const std::vector<RememberedMount>& mounts);

}  // namespace corvid
