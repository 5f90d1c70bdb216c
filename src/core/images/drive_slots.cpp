/*
 * Keeps the table of drive slots. Each slot holds either an opened image file or one mounted from
 * elsewhere, along with its write protection, mounted path, an optional scratch layer and an
 * optional history. mount picks its route by the request's source. mountFile and mountElsewhere
 * fill the parallel arrays, and a history is either opened fresh or shared with another slot
 * serving the same open file. Reads and writes go through served(), which prefers the scratch
 * layer over backing(); a write first lets the history save the old content. followRenames runs
 * before a mount attaches a history, before an unmount closes one, and before a revert.
 */
#include "core/images/drive_slots.h"

#include <algorithm>

namespace corvid {

// A minidisk image of 76720 bytes gives 34, and an 8in image of 337568 bytes gives 76. Anything
// from 500000 bytes up, such as hd8mb at 8978432, gives 2047. In each case that is the table's
// track count minus one.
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
    // "Access is denied.\r\n" is trimmed to "Access is denied". An empty text leaves the message
    // ending in ". ".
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

namespace {

// A mount that did not happen: the system's reason, and the line that names the file as given.
MountResult refusedMount(const std::filesystem::path& path, std::string systemText) {
    MountResult result;
    // The path is shown in UTF-8; its char8_t bytes are reinterpreted as char without conversion.
    const std::u8string utf8 = path.u8string();
    result.error = cannotOpenMessage(
        std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()), systemText);
    // systemText is moved only after the message has been built from it.
    result.systemText = std::move(systemText);
    return result;
}

constexpr const char* kNoSuchDrive = "There is no such drive";
constexpr const char* kNotOpen = "The file is not open";

}  // namespace

// Only later mounts see the new settings; slots already mounted keep their histories.
void DriveSlots::setHistorySettings(HistorySettings settings) {
    historyChoice = std::move(settings);
}

MountResult DriveSlots::mount(MountRequest request) {
    const std::int32_t drive = request.drive;
    // The refusal comes before any unmount, so a bad drive number leaves every slot untouched.
    if (drive < 0 || drive >= kDriveSlots) {
        return refusedMount(request.path, kNoSuchDrive);
    }
    // Requests that bring an image do not unmount here: mountFile and mountElsewhere empty the
    // slot only after their own checks pass, so a refused request leaves the slot as it was.
    if (auto* opened = std::get_if<MountRequest::Opened>(&request.source)) {
        return mountFile(drive, std::move(opened->file), request);
    }
    if (auto* kept = std::get_if<MountRequest::Elsewhere>(&request.source)) {
        return mountElsewhere(drive, std::move(*kept), request);
    }
    // A request by name empties the slot first, so a failed open leaves the slot empty.
    unmount(drive);
    std::string systemText;
    ImageFile file = ImageFile::open(request.path, systemText);
    if (!file.isOpen()) {
        return refusedMount(request.path, std::move(systemText));
    }
    return mountFile(drive, std::move(file), request);
}

MountResult DriveSlots::mountFile(std::int32_t drive, ImageFile file, const MountRequest& request) {
    const std::filesystem::path& path = request.path;
    if (!file.isOpen()) {
        return refusedMount(path, kNotOpen);
    }
    // Held for as long as the drive serves the file, in every way it can serve it, so that no
    // revert by another program changes the image beneath it. Drives of this program share it.
    // Where the file system keeps no locks the drive serves all the same: a revert there
    // cannot take its own lock either, and is refused.
    std::string lockText;
    // Only HeldByAnother refuses the mount. Any other outcome, including a file system that keeps
    // no locks, goes on.
    if (file.lock(LockKind::Shared, lockText) == LockOutcome::HeldByAnother) {
        return refusedMount(path, "It is being reverted by another program");
    }
    unmount(drive);
    MountResult result;
    // Before a history is found for the file by its name, every history follows its own image.
    const std::string followed = followRenames();
    result.mounted = true;
    result.imageBytes = file.size();
    result.maxTrack = maxTrackForSize(result.imageBytes);
    result.readOnly = file.isReadOnly();
    // A read-only file forces protection whatever the request asked.
    result.writeProtected = request.writeProtect || result.readOnly;
    if (result.readOnly) {
        result.notice = kOpenedReadOnlyNotice;
    }
    driveFiles[drive] = std::move(file);
    protectedFlags[drive] = result.writeProtected;
    mountedPaths[drive] = path;
    result.scratch = request.scratch;
    if (request.scratch) {
        // The scratch layer is built from the file now stored in the slot, not from the moved-from
        // local.
        scratches[drive] = std::make_unique<ScratchImage>(driveFiles[drive]);
    } else if (historyChoice.enabled && !result.readOnly) {
        // The match is by open-file identity, so two paths naming the same file share one history
        // object.
        histories[drive] = sharedHistoryFor(drive);
        if (!histories[drive]) {
            openHistory(drive,
                        std::make_unique<DiskHistoryFolder>(path, historyChoice.sync,
                                                            driveFiles[drive].identity()),
                        result);
        } else {
            // Another drive serves the file: its mount is a checkpoint too.
            std::string error;
            if (!histories[drive]->checkpoint(driveFiles[drive], CheckpointReason::Mounted,
                                              error)) {
                result.historyNotice = "the history stopped: " + error;
            }
        }
    }
    // The rename notice is shown only when the mount produced no history notice of its own.
    if (result.historyNotice.empty()) {
        result.historyNotice = followed;
    }
    return result;
}

// No lock and no read-only check apply here. A history is kept only if the request supplied one,
// and it is never shared with another slot.
MountResult DriveSlots::mountElsewhere(std::int32_t drive, MountRequest::Elsewhere source,
                                       const MountRequest& request) {
    if (!source.image) {
        return refusedMount(request.path, kNotOpen);
    }
    MountResult result;
    // The slot is emptied only after the null check has passed.
    unmount(drive);
    result.mounted = true;
    result.imageBytes = source.image->size();
    result.maxTrack = maxTrackForSize(result.imageBytes);
    result.writeProtected = request.writeProtect;
    elsewhere[drive] = std::move(source.image);
    protectedFlags[drive] = request.writeProtect;
    mountedPaths[drive] = request.path;
    result.scratch = request.scratch;
    if (request.scratch) {
        scratches[drive] = std::make_unique<ScratchImage>(*elsewhere[drive]);
    } else if (historyChoice.enabled && source.history) {
        openHistory(drive, std::move(source.history), result);
    }
    return result;
}

void DriveSlots::openHistory(std::int32_t drive, std::unique_ptr<HistoryFolder> folder,
                             MountResult& result) {
    std::string error;
    // open may write its own notice into historyNotice. On failure, that notice is replaced by the
    // error.
    histories[drive] = ImageHistory::open(std::move(folder), backing(drive), historyChoice, error,
                                          result.historyNotice);
    if (!histories[drive]) {
        result.historyNotice = "no history is kept: " + error;
    }
}

std::shared_ptr<ImageHistory> DriveSlots::sharedHistoryFor(std::int32_t drive) const {
    // A file with no identity shares with nobody.
    const std::optional<FileIdentity> file = driveFiles[drive].identity();
    if (!file) {
        return nullptr;
    }
    for (std::int32_t other = 0; other < kDriveSlots; ++other) {
        if (other != drive && histories[other] && driveFiles[other].identity() == file) {
            return histories[other];
        }
    }
    return nullptr;
}

std::string DriveSlots::followRenames() {
    std::string said;
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        // This copy keeps the history alive while std::replace clears every slot holding it.
        const std::shared_ptr<ImageHistory> kept = histories[drive];
        // A history shared by several drives follows once, with the first of them.
        if (!kept || std::find(histories.begin(), histories.begin() + drive, kept) !=
                         histories.begin() + drive) {
            continue;
        }
        const ImageHistory::Followed followed = kept->follow(backing(drive));
        if (!followed.kept) {
            // When follow does not keep the history, every slot sharing it loses it, not just this
            // one.
            std::replace(histories.begin(), histories.end(), kept, std::shared_ptr<ImageHistory>());
        }
        if (!followed.notice.empty()) {
            // Notices are joined like "drive 0: …; drive 2: …".
            said += (said.empty() ? "" : "; ") + ("drive " + std::to_string(drive) + ": ") +
                    followed.notice;
        }
    }
    return said;
}

void DriveSlots::unmount(std::int32_t drive) {
    if (drive >= 0 && drive < kDriveSlots) {
        // The scratch layer is dropped first, so its writes never reach the image.
        scratches[drive].reset();
        if (histories[drive]) {
            // Closed where the image's name now is, so the next run finds it there.
            followRenames();
        }
        // The last drive to serve the file closes its history.
        if (histories[drive] && histories[drive].use_count() == 1) {
            // use_count() == 1 means no other slot holds this history; followRenames' local copies
            // are gone by now.
            histories[drive]->close(backing(drive));
        }
        histories[drive].reset();
        driveFiles[drive].close();
        elsewhere[drive].reset();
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
    // Protecting a read-only drive is allowed; lifting its protection is refused.
    if (!isLoaded(drive) || (!protect && isReadOnly(drive))) {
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

bool DriveSlots::isReadOnly(std::int32_t drive) const {
    return isLoaded(drive) && driveFiles[drive].isReadOnly();
}

bool DriveSlots::isLoaded(std::int32_t drive) const {
    // A slot counts as loaded if either source is present.
    return drive >= 0 && drive < kDriveSlots && (driveFiles[drive].isOpen() || elsewhere[drive]);
}

StoredFile* DriveSlots::image(std::int32_t drive) {
    return isLoaded(drive) ? &backing(drive) : nullptr;
}

StoredFile& DriveSlots::backing(std::int32_t drive) {
    // The drive number is not range-checked here; callers check isLoaded first.
    if (elsewhere[drive]) {
        return *elsewhere[drive];
    }
    return driveFiles[drive];
}

std::uint64_t DriveSlots::servedBytes(std::int32_t drive) const {
    if (!isLoaded(drive)) {
        return 0;
    }
    // A scratch drive reports its size as its writes left it.
    if (scratches[drive]) {
        return scratches[drive]->size();
    }
    return elsewhere[drive] ? elsewhere[drive]->size() : driveFiles[drive].size();
}

bool DriveSlots::isScratch(std::int32_t drive) const {
    return isLoaded(drive) && scratches[drive] != nullptr;
}

bool DriveSlots::keepsHistory(std::int32_t drive) const {
    return isLoaded(drive) && histories[drive] != nullptr;
}

StoredFile* DriveSlots::served(std::int32_t drive) {
    if (!isLoaded(drive)) {
        return nullptr;
    }
    // The scratch layer takes precedence over the image beneath it.
    if (scratches[drive]) {
        return scratches[drive].get();
    }
    return &backing(drive);
}

std::size_t DriveSlots::readTrack(std::int32_t drive, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) {
    StoredFile* file = served(drive);
    return file == nullptr ? 0 : file->readAt(offset, buf);
}

TrackWriteResult DriveSlots::writeTrack(std::int32_t drive, std::uint64_t offset,
                                        std::span<const std::uint8_t> data) {
    TrackWriteResult result;
    StoredFile* file = served(drive);
    // A track written into a deleted image would be lost with it.
    if (file == nullptr ||
        (!scratches[drive] && !elsewhere[drive] && driveFiles[drive].isDeleted())) {
        return result;
    }
    // The history gets the chance to save the old content before the write. If it fails, trouble
    // holds why, and the track is still written.
    if (histories[drive] &&
        !histories[drive]->beforeWrite(backing(drive), offset,
                                       static_cast<std::uint32_t>(data.size()), trouble)) {
        result.historyStopped = true;
    }
    // Only a full-length write counts as written.
    result.written = file->writeAt(offset, data) == data.size();
    return result;
}

bool DriveSlots::flush(std::int32_t drive) {
    StoredFile* file = served(drive);
    return file != nullptr && file->flush();
}

bool DriveSlots::lineWentQuiet() {
    bool ok = true;
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        ImageHistory* kept = histories[drive].get();
        // A failure does not stop the loop; the remaining drives still get their checkpoints, and
        // trouble keeps the last error.
        if (kept != nullptr && kept->writtenSinceCheckpoint() &&
            !kept->checkpoint(backing(drive), CheckpointReason::Quiet, trouble)) {
            ok = false;
        }
    }
    return ok;
}

std::string DriveSlots::refusalFor(std::int32_t drive) const {
    const std::string name = "drive " + std::to_string(drive);
    // The checks run in order: empty slot, scratch drive, no history. An empty string means the
    // action may go ahead.
    if (!isLoaded(drive)) {
        return name + " has no image";
    }
    if (scratches[drive]) {
        return name + " is a scratch drive: its image is never written";
    }
    if (!histories[drive]) {
        return name + "'s image keeps no history";
    }
    return {};
}

HistoryOutcome DriveSlots::checkpoint(std::int32_t drive) {
    HistoryOutcome outcome;
    outcome.error = refusalFor(drive);
    if (!outcome.error.empty()) {
        return outcome;
    }
    const std::optional<std::uint64_t> id =
        histories[drive]->checkpoint(backing(drive), CheckpointReason::Requested, outcome.error);
    outcome.ok = id.has_value();
    // A failed checkpoint reports id 0.
    outcome.checkpoint = id.value_or(0);
    return outcome;
}

DriveHistory DriveSlots::history(std::int32_t drive) const {
    DriveHistory listing;
    listing.error = refusalFor(drive);
    if (listing.error.empty()) {
        listing.checkpoints = histories[drive]->checkpoints();
    }
    return listing;
}

HistoryOutcome DriveSlots::revert(std::int32_t drive, std::uint64_t checkpoint) {
    HistoryOutcome outcome;
    outcome.error = refusalFor(drive);
    if (outcome.error.empty() && protectedFlags[drive]) {
        outcome.error = "drive " + std::to_string(drive) +
                        " is write-protected; lift the protection to revert its image";
    }
    if (!outcome.error.empty()) {
        return outcome;
    }
    // Following renames may drop this slot's history, so the check below repeats.
    followRenames();
    if (!histories[drive]) {
        outcome.error = refusalFor(drive);
        return outcome;
    }
    const std::optional<std::uint64_t> id =
        histories[drive]->revert(backing(drive), checkpoint, outcome.error);
    outcome.ok = id.has_value();
    outcome.checkpoint = id.value_or(0);
    return outcome;
}

std::uint16_t DriveSlots::loadedMask() const {
    std::uint16_t mask = 0;
    for (std::int32_t i = 0; i < kDriveSlots; ++i) {
        if (isLoaded(i)) {
            // With 16 slots every bit fits; slots 0 and 2 loaded gives 0b101 = 5.
            mask = static_cast<std::uint16_t>(mask | (1u << i));
        }
    }
    return mask;
}

}  // namespace corvid
