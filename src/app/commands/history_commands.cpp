/*
 * Works on the history of an image file that is not mounted: it lists the checkpoints, reverts the
 * file to one of them, and turns a checkpoint into a listing line. listImageHistory and
 * revertImage print nothing and give their reason in an error string. runListHistory and
 * runRevertImage wrap them for the command line, turning any error into exit code 1 and one line
 * on the error stream. revertImage holds the image's exclusive lock for its whole run, so no
 * serving program can change the history it opens or the file it rewrites.
 */
#include "app/commands/history_commands.h"

#include <algorithm>
#include <ctime>

#include "core/images/drive_slots.h"
#include "core/images/remembered_mounts.h"

namespace corvid {

namespace {

// Copies the path's UTF-8 bytes into a std::string, because u8string holds char8_t and cannot be
// used where text is a std::string.
std::string utf8Path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

HistoryListing listImageHistory(const std::filesystem::path& image) {
    HistoryListing listing;
    // Passes false for the flag that revertImage takes from settings.sync; listing only reads.
    DiskHistoryFolder folder(image, false);
    ImageFile file = ImageFile::open(image, listing.error);
    // An image that cannot be opened is an error even when it has no history folder, and the
    // open's own reason is wrapped by cannotOpenMessage.
    if (!file.isOpen()) {
        listing.error = cannotOpenMessage(utf8Path(image), listing.error);
        return listing;
    }
    // A missing history folder is not an error: the listing comes back with no checkpoints and an
    // empty error, which runListHistory prints as "no history yet".
    if (!folder.exists()) {
        return listing;
    }
    // read may fill listing.error even after reading some checkpoints, and the caller treats any
    // nonempty error as failure.
    listing.checkpoints = ImageHistory::read(folder, &file, listing.error);
    return listing;
}

RevertResult revertImage(const std::filesystem::path& image, std::uint64_t checkpoint,
                         const HistorySettings& settings) {
    RevertResult result;
    ImageFile file = ImageFile::open(image, result.error);
    if (!file.isOpen()) {
        result.error = cannotOpenMessage(utf8Path(image), result.error);
        return result;
    }
    // A read-only image is refused before any lock is tried.
    if (file.isReadOnly()) {
        result.error = "the image can only be read, so it cannot be reverted";
        return result;
    }
    // Every drive that serves the image holds the shared lock on it, history or not, so no
    // server has the image changed beneath it; held until the file closes, after the revert.
    std::string lockText;
    switch (file.lock(LockKind::Exclusive, lockText)) {
        case LockOutcome::Taken:
            break;
        case LockOutcome::HeldByAnother:
            result.error =
                "another program is serving the image (or reverting it): revert it from that "
                "server, or unmount it there first";
            return result;
        case LockOutcome::Failed:
            result.error = "the image cannot be locked against a server serving it: " + lockText;
            return result;
    }
    // The folder is made only after the exclusive lock is taken, so no server holds the image
    // while its history is examined.
    auto folder = std::make_unique<DiskHistoryFolder>(image, settings.sync);
    if (!folder->exists()) {
        result.error = "the image has no history";
        return result;
    }
    std::string notice;
    // Opened with CheckpointReason::BeforeRevert; notice may carry a message even when the open
    // succeeds.
    std::unique_ptr<ImageHistory> history = ImageHistory::open(
        std::move(folder), file, settings, result.error, notice, CheckpointReason::BeforeRevert);
    if (!history) {
        result.error = "its history cannot be used: " + result.error;
        return result;
    }
    // A notice when at most one checkpoint is left is returned as the error, and nothing is
    // reverted.
    if (!notice.empty() && history->checkpoints().size() <= 1) {
        result.error = notice;
        return result;
    }
    // An empty result means the revert failed, with its reason in result.error; otherwise it holds
    // the id of the checkpoint the image now is.
    const std::optional<std::uint64_t> reverted = history->revert(file, checkpoint, result.error);
    // The history is closed whether or not the revert worked; the lock is released later, when
    // file goes out of scope.
    history->close(file);
    if (reverted) {
        result.reverted = true;
        result.checkpoint = *reverted;
    }
    return result;
}

int runListHistory(const std::string& image, std::FILE* out, std::FILE* err) {
    const HistoryListing listing = listImageHistory(pathFromUtf8(image));
    // Any error, even one that came after some checkpoints were read, means exit code 1 and no
    // listing.
    if (!listing.error.empty()) {
        std::fprintf(err, "corvid-server: %s: %s\n", image.c_str(), listing.error.c_str());
        return 1;
    }
    if (listing.checkpoints.empty()) {
        std::fprintf(out, "%s has no history yet\n", image.c_str());
        return 0;
    }
    for (const Checkpoint& checkpoint : listing.checkpoints) {
        std::fprintf(out, "%s\n", describeCheckpoint(checkpoint).c_str());
    }
    return 0;
}

int runRevertImage(const std::string& image, std::uint64_t checkpoint, bool sync, std::FILE* out,
                   std::FILE* err) {
    // sync is the only history setting taken from the command line; the rest keep their
    // HistorySettings defaults.
    HistorySettings settings;
    settings.sync = sync;
    const RevertResult result = revertImage(pathFromUtf8(image), checkpoint, settings);
    if (!result.reverted) {
        std::fprintf(err, "corvid-server: %s: %s\n", image.c_str(), result.error.c_str());
        return 1;
    }
    // Prints both the checkpoint that was asked for and the new checkpoint the revert produced.
    std::fprintf(out, "%s is as it was at checkpoint %llu; it is checkpoint %llu now\n",
                 image.c_str(), static_cast<unsigned long long>(checkpoint),
                 static_cast<unsigned long long>(result.checkpoint));
    return 0;
}

std::string checkpointTimeText(std::int64_t unixMs) {
    // Only whole seconds are shown, because the division drops the milliseconds. The 32-byte
    // buffer holds the 19-character result with room to spare.
    const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char when[32] = {};
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    return when;
}

std::string describeCheckpoint(const Checkpoint& checkpoint) {
    const std::string when = checkpointTimeText(checkpoint.unixMs);
    std::string line = std::to_string(checkpoint.id) + "  " + when + "  " +
                       std::string(reasonName(checkpoint.reason));
    if (checkpoint.reason == CheckpointReason::Reverted) {
        line += " to " + std::to_string(checkpoint.revertedTo);
    }
    line += "  " + std::to_string(checkpoint.imageBytes) + " bytes";
    if (checkpoint.writes.empty()) {
        line += "  nothing written since";
        return line;
    }
    // Grouped by length: "tracks 5, 6 (2x) of 4384 bytes".
    std::vector<std::uint32_t> lengths;
    for (const TrackWrites& w : checkpoint.writes) {
        if (std::find(lengths.begin(), lengths.end(), w.length) == lengths.end()) {
            lengths.push_back(w.length);
        }
    }
    const std::string atLeast = checkpoint.countsExact ? "" : " at least";
    line += "  written since" + atLeast + ":";
    for (std::size_t n = 0; n < lengths.size(); ++n) {
        // A length of 0 is taken as 1, so the modulo and division below never divide by zero.
        const std::uint32_t length = std::max<std::uint32_t>(lengths[n], 1);
        line += n == 0 ? " " : "; ";
        bool first = true;
        for (const TrackWrites& w : checkpoint.writes) {
            if (std::max<std::uint32_t>(w.length, 1) != length) {
                continue;
            }
            line += first ? "" : ", ";
            first = false;
            // An offset that is a whole multiple of the length shows as that track number. Any
            // other offset shows as "@" and the byte offset, so offset 100 with length 4384 gives
            // "@100".
            line += w.offset % length == 0 ? std::to_string(w.offset / length)
                                           : "@" + std::to_string(w.offset);
            if (w.writes > 1) {
                line += " (" + std::to_string(w.writes) + "x)";
            }
        }
        line += " of " + std::to_string(lengths[n]) + " bytes";
    }
    return line;
}

}  // namespace corvid
