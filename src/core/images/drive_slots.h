#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/images/image_file.h"

namespace corvid {

// The protocol addresses sixteen slots; the window offers the first four.
inline constexpr std::int32_t kDriveSlots = 16;
inline constexpr std::int32_t kWindowDrives = 4;

// Gauge maximum for an image of the given size, taken once at mounting.
std::int32_t maxTrackForSize(std::uint64_t imageBytes);

// "Cannot open file "%s". %s" with the system's text, less its trailing full stops, blanks and
// line breaks.
std::string cannotOpenMessage(std::string_view path, std::string_view systemText);

// What the front ends show beside a drive that was mounted write-protected because its file
// can only be read.
inline constexpr std::string_view kOpenedReadOnlyNotice = "opened read-only: write-protected";

struct MountResult {
    bool mounted = false;
    // The whole message for the error report when not mounted.
    std::string error;
    // The system's own text of why the open failed, alone (error holds it too).
    std::string systemText;
    std::uint64_t imageBytes = 0;
    std::int32_t maxTrack = 0;
    // The file could only be opened for reading; the drive is then protected whatever was
    // asked.
    bool readOnly = false;
    // "WRIT" requests to the drive are refused.
    bool writeProtected = false;
    // A line to show with a successful mount: kOpenedReadOnlyNotice for a read-only file,
    // otherwise empty.
    std::string notice;
};

// The drive slot table. Each slot is empty or owns one open image; the same file may be open
// in several slots at once.
class DriveSlots {
  public:
    // Empties the slot first, then opens the file into it. A failed open leaves the slot empty
    // and no file open. `protect` mounts the drive write-protected; a file that can only be
    // read is mounted protected either way.
    MountResult mount(std::int32_t drive, const std::filesystem::path& path);
    MountResult mount(std::int32_t drive, const std::filesystem::path& path, bool protect);
    // Mounts a file opened already, so that what was checked is what is served; `path` is
    // what the drive shows and remembers.
    MountResult mount(std::int32_t drive, ImageFile file, const std::filesystem::path& path,
                      bool protect);
    // Closes the slot's file, if it holds one, and clears its protection.
    void unmount(std::int32_t drive);
    void unmountAll();

    // Changes the protection of a mounted drive. Returns false, changing nothing, for an empty
    // slot, a number outside 0-15, or lifting the protection of a file opened read-only.
    bool setProtected(std::int32_t drive, bool protect);
    // True while the slot holds an image that "WRIT" may not change.
    bool isProtected(std::int32_t drive) const;
    // The path the slot's image was mounted from; empty for an empty slot.
    std::filesystem::path mountedPath(std::int32_t drive) const;

    // False for an empty slot and for any number outside 0-15.
    bool isLoaded(std::int32_t drive) const;
    // The slot's image, or nullptr when empty or out of range.
    ImageFile* image(std::int32_t drive);
    // Bit i set when slot i holds an image.
    std::uint16_t loadedMask() const;

  private:
    std::array<ImageFile, kDriveSlots> driveFiles{};
    std::array<bool, kDriveSlots> protectedFlags{};
    std::array<std::filesystem::path, kDriveSlots> mountedPaths{};
};

}  // namespace corvid
