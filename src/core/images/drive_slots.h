#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/image_file.h"
#include "core/images/image_history.h"
#include "core/images/mount_request.h"
#include "core/images/scratch_image.h"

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
    // Served as a scratch disk: its writes are thrown away when it is unmounted.
    bool scratch = false;
    // A line to show beside a successful mount when the image's history cannot be kept, or
    // something of it had to be dropped; empty otherwise.
    std::string historyNotice;
};

// What became of a track written to a drive.
struct TrackWriteResult {
    // The image took the whole track.
    bool written = false;
    // The image's history could not take the old content and was dropped: historyTrouble()
    // says why.
    bool historyStopped = false;
};

// The answer to a checkpoint or a revert of a drive.
struct HistoryOutcome {
    bool ok = false;
    // The checkpoint that stands for the image now.
    std::uint64_t checkpoint = 0;
    // The whole message when not ok.
    std::string error;
};

// Checkpoints of the drive's image, oldest first, or why there are none.
struct DriveHistory {
    std::vector<Checkpoint> checkpoints;
    std::string error;
};

// The drive slot table. Each slot is empty or owns one open image; the same file may be open
// in several slots at once.
class DriveSlots {
  public:
    // Puts the request's image into its slot. A request by name empties the slot first, so
    // a failed open leaves it empty and no file open; a request with an image in hand that
    // cannot be served (no such drive, a file not open, one being reverted by another program)
    // leaves the slot as it was. A file that can only be read is mounted protected whatever
    // was asked. The refusal names the file as the request gave it.
    MountResult mount(MountRequest request);
    // How histories are kept for the images mounted from now on. Off until set.
    void setHistorySettings(HistorySettings settings);

    // Closes the slot's file, if it holds one, and clears its protection. A scratch drive's
    // writes go; the image's history is closed cleanly once no other drive serves the file.
    void unmount(std::int32_t drive);
    void unmountAll();

    // Changes the protection of a mounted drive. Returns false, changing nothing, for an empty
    // slot, a number outside 0-15, or lifting the protection of a file opened read-only.
    bool setProtected(std::int32_t drive, bool protect);
    // True while the slot holds an image that "WRIT" may not change.
    bool isProtected(std::int32_t drive) const;
    // True while the slot holds a file that could only be opened for reading: its protection
    // cannot be lifted.
    bool isReadOnly(std::int32_t drive) const;
    // The path the slot's image was mounted from; empty for an empty slot.
    std::filesystem::path mountedPath(std::int32_t drive) const;

    // False for an empty slot and for any number outside 0-15.
    bool isLoaded(std::int32_t drive) const;
    // The slot's image, or nullptr when empty or out of range.
    StoredFile* image(std::int32_t drive);
    // The size of what the slot serves, read from the open file (a scratch drive's as its
    // writes left it); 0 for an empty slot. Never by name: the name may now be another file.
    std::uint64_t servedBytes(std::int32_t drive) const;
    // Bit i set when slot i holds an image.
    std::uint16_t loadedMask() const;
    bool isScratch(std::int32_t drive) const;

    // --- What the drive service reads and writes ---
    // The bytes the drive holds at offset, as a scratch drive's writes left them; fewer at the
    // image's end, 0 for an empty slot.
    std::size_t readTrack(std::int32_t drive, std::uint64_t offset, std::span<std::uint8_t> buf);
    // Writes through the image's history; a track written into an image deleted while
    // mounted is reported as not written.
    TrackWriteResult writeTrack(std::int32_t drive, std::uint64_t offset,
                                std::span<const std::uint8_t> data);
    // Pushes the drive's written tracks to stable storage.
    bool flush(std::int32_t drive);
    // Why the history stopped at the last write that said so.
    const std::string& historyTrouble() const { return trouble; }

    // --- Histories ---
    // The line went quiet: a checkpoint for each image written since its last one. False,
    // with historyTrouble() saying why, when one could not be written.
    bool lineWentQuiet();
    // A checkpoint of the drive's image now, on the operator's demand.
    HistoryOutcome checkpoint(std::int32_t drive);
    DriveHistory history(std::int32_t drive) const;
    // Puts the drive's image back as it was at a checkpoint. Refused for a protected or
    // scratch drive and for an image with no history.
    HistoryOutcome revert(std::int32_t drive, std::uint64_t checkpoint);
    // Whether the drive's image keeps a history.
    bool keepsHistory(std::int32_t drive) const;

  private:
    // The history of another slot that serves the same file as `drive` (the open file, never
    // its name), if any.
    std::shared_ptr<ImageHistory> sharedHistoryFor(std::int32_t drive) const;
    // Each history whose image was renamed since it was opened goes with it, or lets go of the
    // name; what became of them, in one line, or empty.
    std::string followRenames();
    StoredFile* served(std::int32_t drive);
    // The image itself beneath any scratch layer: the system's file or the one mounted from
    // elsewhere.
    StoredFile& backing(std::int32_t drive);
    // The file opened (or given opened) into the slot, with its lock, scratch layer and
    // history; the elsewhere image likewise.
    MountResult mountFile(std::int32_t drive, ImageFile file, const MountRequest& request);
    MountResult mountElsewhere(std::int32_t drive, MountRequest::Elsewhere source,
                               const MountRequest& request);
    // Keeps a history for the image just put into the slot, opened from `folder`.
    void openHistory(std::int32_t drive, std::unique_ptr<HistoryFolder> folder,
                     MountResult& result);
    std::string refusalFor(std::int32_t drive) const;

    std::array<ImageFile, kDriveSlots> driveFiles{};
    // Images mounted from elsewhere; a slot holds one of these or a file, never both.
    std::array<std::unique_ptr<StoredFile>, kDriveSlots> elsewhere{};
    std::array<bool, kDriveSlots> protectedFlags{};
    std::array<std::filesystem::path, kDriveSlots> mountedPaths{};
    std::array<std::shared_ptr<ImageHistory>, kDriveSlots> histories{};
    std::array<std::unique_ptr<ScratchImage>, kDriveSlots> scratches{};
    HistorySettings historyChoice{false, kDefaultHistoryLimitBytes, false, {}};
    std::string trouble;
};

}  // namespace corvid
