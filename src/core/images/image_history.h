#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/checkpoint.h"
#include "core/images/history_folder.h"
#include "core/images/image_file.h"

namespace corvid {

// "mounted", "quiet", "requested", "before revert", "reverted".
std::string_view reasonName(CheckpointReason reason);

// 64 MiB per image unless set otherwise.
inline constexpr std::uint64_t kDefaultHistoryLimitBytes = 64ull << 20;

struct HistorySettings {
    // Keep a history for every image mounted for writing.
    bool enabled = true;
    // The history's files together stay below this, the oldest checkpoints going first; the
    // newest checkpoint is never dropped, however large.
    std::uint64_t limitBytes = kDefaultHistoryLimitBytes;
    // Old content is on stable storage before the image is written (--sync).
    bool sync = false;
    // Milliseconds since 1970; the system clock when empty.
    std::function<std::int64_t()> unixMsNow;
};

// The undo history of one image: before a stretch of the image is overwritten for the first
// time since the last checkpoint, its old content is appended to the history, so the image
// can be put back, byte for byte, as it was at any checkpoint kept. The image itself stays a
// plain image.
//
// On disk: one segment file per checkpoint ("0000000007.seg"), holding the checkpoint and the
// old content saved after it, in checksummed records; "closed", written at a clean close,
// says what the image was then, so an image changed by another program is noticed at the next
// mount. A segment cut short by a crash is read up to its last whole record.
class ImageHistory {
  public:
    // The history in `folder`, read and repaired, with a checkpoint for the image as it is
    // (of reason `opening`, unless the newest checkpoint already is the image as it is).
    // Nothing is created on disk until the first write. `notice` says what was dropped or
    // found damaged, when anything was: a history that says what no run writes is set aside
    // whole and a new one begun. Null, with the reason in `error`, when another program keeps
    // the history or a damaged one cannot be set aside.
    static std::unique_ptr<ImageHistory> open(std::unique_ptr<HistoryFolder> folder,
                                              StoredFile& image, HistorySettings settings,
                                              std::string& error, std::string& notice,
                                              CheckpointReason opening = CheckpointReason::Mounted);

    // The checkpoints of the history in `folder`, oldest first, read without changing
    // anything (the image may be served meanwhile). `image` is checked against a clean close.
    static std::vector<Checkpoint> read(HistoryFolder& folder, StoredFile* image,
                                        std::string& error);

    ImageHistory(const ImageHistory&) = delete;
    ImageHistory& operator=(const ImageHistory&) = delete;
    ~ImageHistory();

    // To be called before the image's bytes [offset, offset + length) are written: saves
    // their old content when this is their first write since the last checkpoint. False, with
    // the reason, when the history could not take it: then it has dropped its checkpoints,
    // records nothing more until the next checkpoint, and the write may go on.
    bool beforeWrite(StoredFile& image, std::uint64_t offset, std::uint32_t length,
                     std::string& error);

    // A checkpoint for the image as it is now. When nothing was written since the newest,
    // the newest is the image as it is and its id is returned. Null, with the reason, when it
    // cannot be written.
    std::optional<std::uint64_t> checkpoint(StoredFile& image, CheckpointReason reason,
                                            std::string& error);
    // Whether the image was written since the newest checkpoint.
    bool writtenSinceCheckpoint() const;
    std::vector<Checkpoint> checkpoints() const;

    // Puts the image back as it was at checkpoint `id`, through the history, so that the
    // state it had is a checkpoint too; ends with a checkpoint of its own. Returns the id of
    // that checkpoint (or `id` when the image already is so), or null with the reason.
    std::optional<std::uint64_t> revert(StoredFile& image, std::uint64_t id, std::string& error);

    // Writes what a clean close leaves: the write counts and what the image is now.
    void close(StoredFile& image);

    // The image may have been renamed since the history was opened, and another file put under
    // its old name: the history goes with the image `image` (the file the drive holds open).
    // Renamed within its folder, the history's folder moves beside the new name; gone from its
    // name with nowhere to follow, the history is closed and set aside, never left for the file
    // now under the name, and `kept` is false: no history is kept for the image from then on.
    struct Followed {
        bool kept = true;
        // One line saying what became of the history; empty when nothing changed.
        std::string notice;
    };
    Followed follow(StoredFile& image);

  private:
    struct SavedRange;
    struct Segment;
    struct Piece;
    // The most a history of an image may say: the size of an image at a checkpoint and the
    // end of any stretch saved or counted, and the length of one segment file.
    struct Bounds {
        std::uint64_t imageBytes = 0;
        std::uint64_t segmentBytes = 0;
    };
    static Bounds boundsFor(std::uint64_t imageBytes);

    ImageHistory(std::unique_ptr<HistoryFolder> folder, HistorySettings settings);
    // The segments on disk, oldest first, each read up to its last whole record. With
    // `repair`, cut tails are cut off and unusable segments removed; `notice` says so. What
    // no crash leaves (a file or a record beyond `bounds`) is `damage`: then nothing is
    // returned and nothing changed.
    static std::vector<Segment> scan(HistoryFolder& folder, const Bounds& bounds, bool repair,
                                     std::string& notice, std::string& damage);
    // False when a clean close says the image was something else then.
    static bool matchesClose(HistoryFolder& folder, const std::vector<Segment>& segments,
                             StoredFile& image);

    std::int64_t now() const;
    void holdBuffers();
    bool materialize(std::string& error);
    bool appendRecord(std::uint32_t type, std::span<const std::uint8_t> payload,
                      std::string& error);
    bool finishSegment(std::string& error);
    bool startSegment(CheckpointReason reason, std::uint64_t revertedTo, std::uint64_t imageBytes,
                      bool onDisk, std::string& error);
    void countWrite(std::uint64_t offset, std::uint32_t length);
    bool covered(std::uint64_t offset, std::uint32_t length) const;
    void markSaved(std::uint64_t offset, std::uint32_t length);
    void giveUp(const std::string& why);
    void keepWithinLimit();
    void dropOldest();
    std::vector<Piece> piecesFor(std::size_t from) const;
    bool writeThrough(StoredFile& image, std::uint64_t offset, std::span<const std::uint8_t> data,
                      std::string& error);
    bool saveRange(StoredFile& image, std::uint64_t offset, std::uint64_t length,
                   std::string& error);

    std::unique_ptr<HistoryFolder> folder;
    HistorySettings settings;
    // Oldest first; the last is the one being written after (its checkpoint may not be on
    // disk yet).
    std::vector<Segment> segments;
    std::unique_ptr<StoredFile> currentFile;
    std::uint64_t totalBytes = 0;
    // Given up after a failure: nothing is recorded until the next checkpoint.
    bool suspended = false;
    // The folder could not be made; not tried again while this image stays mounted.
    bool unavailable = false;
    bool reverting = false;
    // The newest id given out in this run, so ids never repeat after the history starts again.
    std::uint64_t lastId = 0;
    // The current segment's written stretches, sorted, and the stretches whose old content is
    // saved, sorted and merged.
    std::vector<TrackWrites> liveWrites;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> savedSpans;
    // Room that grows without filling what it adds, keeping nothing when it grows: each of
    // its bytes is written before it is read, and filling 128 KiB at the first write of each
    // mount would cost more than the write.
    class Room {
      public:
        void atLeast(std::size_t bytes) {
            if (bytes > length) {
                room = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
                length = bytes;
            }
        }
        std::uint8_t* data() { return room.get(); }
        std::size_t size() const { return length; }
        std::span<std::uint8_t> all() { return {room.get(), length}; }

      private:
        std::unique_ptr<std::uint8_t[]> room;
        std::size_t length = 0;
    };
    // Room for one record, so a write allocates nothing; taken at the first write.
    Room recordBuf;
    Room copyBuf;
};

}  // namespace corvid
