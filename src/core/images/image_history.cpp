// The store: a history's segments on disk, what a write saves, checkpoints, the bound, and the
// revert that puts an image back from them. The records themselves are history_records.cpp's.
#include "core/images/image_history.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/images/history_records.h"

namespace corvid {

using namespace records;

namespace {

// Stretches a segment is expected to hold without growing its tables: every track of an 8 MB
// disk in 4 KiB blocks.
constexpr std::size_t kExpectedStretches = 2048;
// The farthest a write reaches: 4096 tracks of 8192 bytes. A history expects an image up to
// twice that, or the image as it is when that is larger.
constexpr std::uint64_t kWriteReachBytes = 4096ull * 8192;
constexpr std::uint64_t kExpectedImageBytes = 2 * kWriteReachBytes;

// Room to read any record of a file of `fileBytes` whole, as kReadBufferBytes does: no
// record is longer than its file. At least one entry of write counts, which are read a piece
// at a time.
void growReadBuffer(std::vector<std::uint8_t>& buf, std::uint64_t fileBytes) {
    const auto wanted = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(fileBytes, kCountBytes, kReadBufferBytes));
    if (buf.size() < wanted) {
        buf.resize(wanted);
    }
}

bool lessStretch(const TrackWrites& a, const TrackWrites& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
}

// "20261215-123038", in UTC.
std::string tagTime(std::int64_t unixMs) {
    const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char when[32] = {};
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &utc);
    return when;
}

// The set-aside tag of a damaged history: "damaged-20261215-123038".
std::string damagedTag(std::int64_t unixMs) {
    return "damaged-" + tagTime(unixMs);
}

// The set-aside tag of the history of an image no longer under its name.
std::string movedTag(std::int64_t unixMs) {
    return "moved-" + tagTime(unixMs);
}

}  // namespace

std::string_view reasonName(CheckpointReason reason) {
    switch (reason) {
        case CheckpointReason::Mounted:
            return "mounted";
        case CheckpointReason::Quiet:
            return "quiet";
        case CheckpointReason::Requested:
            return "requested";
        case CheckpointReason::BeforeRevert:
            return "before revert";
        case CheckpointReason::Reverted:
            return "reverted";
    }
    return "checkpoint";
}

// ---------------------------------------------------------------------------------------------

ImageHistory::Bounds ImageHistory::boundsFor(std::uint64_t imageBytes) {
    Bounds bounds;
    bounds.imageBytes = std::max(imageBytes, kExpectedImageBytes);
    // A segment saves each byte of the image at most twice (its first write after the
    // checkpoint, and once more when a revert cuts the image), in records of kChunkBytes or
    // less, plus its checkpoint and its write counts.
    const std::uint64_t saved = bounds.imageBytes / kChunkBytes + 1;
    const std::uint64_t perRecord = kChunkBytes + kHeadBytes + kSaveHeadBytes;
    bounds.segmentBytes = saved > UINT64_MAX / 4 / perRecord
                              ? UINT64_MAX
                              : 3 * saved * perRecord + kHeadBytes + kMaxPayload;
    return bounds;
}

struct ImageHistory::SavedRange {
    std::uint64_t imageOffset = 0;
    std::uint32_t length = 0;
    // How many of the bytes were there: the rest lay past the image's end.
    std::uint32_t present = 0;
    // Where the old bytes start in the segment file.
    std::uint64_t dataAt = 0;
};

struct ImageHistory::Segment {
    Checkpoint info;
    std::vector<SavedRange> saves;
    std::uint64_t fileBytes = 0;
    bool onDisk = false;
};

// One stretch of a revert: where the bytes the image had at the checkpoint are found.
struct ImageHistory::Piece {
    std::uint64_t imageOffset = 0;
    std::uint64_t length = 0;
    std::size_t segment = 0;
    std::uint64_t dataAt = 0;
    // False for bytes the image did not have then: the final size cuts them off.
    bool present = true;
};

ImageHistory::ImageHistory(std::unique_ptr<HistoryFolder> owned, HistorySettings chosen)
    : folder(std::move(owned)), settings(std::move(chosen)) {}

// Taken when the history first writes or reverts, before anything is counted or saved: an
// image mounted and never written costs nothing more.
void ImageHistory::holdBuffers() {
    recordBuf.atLeast(kHeadBytes + kSaveHeadBytes + kChunkBytes);
    copyBuf.atLeast(kChunkBytes);
    liveWrites.reserve(kExpectedStretches);
    savedSpans.reserve(kExpectedStretches);
}

ImageHistory::~ImageHistory() = default;

std::int64_t ImageHistory::now() const {
    if (settings.unixMsNow) {
        return settings.unixMsNow();
    }
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<ImageHistory::Segment> ImageHistory::scan(HistoryFolder& folder, const Bounds& bounds,
                                                      bool repair, std::string& notice,
                                                      std::string& damage) {
    std::vector<std::uint64_t> ids;
    for (const std::string& name : folder.names()) {
        if (const std::optional<std::uint64_t> id = segmentId(name)) {
            ids.push_back(*id);
        }
    }
    if (damage = folder.untrusted(); !damage.empty()) {
        return {};
    }
    std::sort(ids.begin(), ids.end());
    std::vector<Segment> segments;
    // What a crash left, mended only once the whole history is read and found sound.
    std::vector<std::uint64_t> removals;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts;
    std::string error;
    // Grown with the files read: a small history is read without room for the largest record.
    std::vector<std::uint8_t> buf;
    std::vector<TrackWrites> reading;
    for (std::size_t n = 0; n < ids.size(); ++n) {
        const bool newest = n + 1 == ids.size();
        std::unique_ptr<StoredFile> file = folder.open(segmentName(ids[n]), error);
        if (damage = folder.untrusted(); !damage.empty()) {
            return {};
        }
        const std::uint64_t fileBytes = file ? file->size() : 0;
        if (fileBytes > bounds.segmentBytes) {
            damage = "checkpoint file " + segmentName(ids[n]) + " holds " +
                     std::to_string(fileBytes) + " bytes, more than a history of this image does";
            return {};
        }
        growReadBuffer(buf, fileBytes);
        Segment segment;
        std::uint64_t at = 0;
        const std::optional<RecordView> head =
            file ? readRecord(*file, fileBytes, 0, buf, reading) : std::nullopt;
        const bool usable = head && head->type == RecordType::Checkpoint &&
                            head->payload.size() == kCheckpointBytes &&
                            decodeCheckpoint(head->payload).id == ids[n];
        if (!usable) {
            // A segment whose checkpoint never reached the disk whole: the newest one cut by a
            // crash as it was made, which nothing depends on. Anywhere else the checkpoints
            // before it cannot be put back without it.
            if (!newest) {
                notice = "the history was damaged before checkpoint " + std::to_string(ids[n + 1]) +
                         "; the checkpoints before it were dropped";
                for (const Segment& dropped : segments) {
                    removals.push_back(dropped.info.id);
                }
                segments.clear();
            }
            removals.push_back(ids[n]);
            continue;
        }
        segment.info = decodeCheckpoint(head->payload);
        if (segment.info.imageBytes > bounds.imageBytes) {
            damage = "checkpoint " + std::to_string(ids[n]) + " claims an image of " +
                     std::to_string(segment.info.imageBytes) + " bytes";
            return {};
        }
        segment.info.countsExact = false;
        segment.onDisk = true;
        at = kHeadBytes + kCheckpointBytes;
        std::vector<TrackWrites> counted;
        bool countsSeen = false;
        while (const std::optional<RecordView> record =
                   readRecord(*file, fileBytes, at, buf, reading)) {
            const std::string wrong = recordDamage(*record, reading, bounds.imageBytes);
            if (!wrong.empty()) {
                damage = "checkpoint " + std::to_string(ids[n]) + " holds " + wrong;
                return {};
            }
            if (record->type == RecordType::Save) {
                const std::uint8_t* p = record->payload.data();
                segment.saves.push_back(
                    {get64(p), get32(p + 8), get32(p + 12), at + kHeadBytes + kSaveHeadBytes});
            } else {
                counted.swap(reading);
                countsSeen = true;
            }
            at += record->recordBytes;
        }
        if (countsSeen) {
            segment.info.writes = std::move(counted);
            segment.info.countsExact = true;
        } else {
            for (const SavedRange& saved : segment.saves) {
                segment.info.writes.push_back({saved.imageOffset, saved.length, 1});
            }
            std::sort(segment.info.writes.begin(), segment.info.writes.end(), lessStretch);
            segment.info.writes.erase(
                std::unique(segment.info.writes.begin(), segment.info.writes.end(),
                            [](const TrackWrites& a, const TrackWrites& b) {
                                return a.offset == b.offset && a.length == b.length;
                            }),
                segment.info.writes.end());
        }
        if (at < fileBytes) {
            // The tail of a record being written when the program stopped.
            cuts.emplace_back(ids[n], at);
        }
        segment.fileBytes = at;
        segments.push_back(std::move(segment));
    }
    // A checkpoint is put back with every segment after it: one missing (a removal that half
    // happened) leaves the older ones without a way back.
    for (std::size_t n = segments.size(); n-- > 1;) {
        if (segments[n - 1].info.id + 1 != segments[n].info.id) {
            notice = "checkpoint " + std::to_string(segments[n - 1].info.id + 1) +
                     " of the history is missing; the checkpoints before it were dropped";
            for (std::size_t k = 0; k < n; ++k) {
                removals.push_back(segments[k].info.id);
            }
            segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(n));
            break;
        }
    }
    if (repair) {
        for (const auto& [id, at] : cuts) {
            if (std::unique_ptr<StoredFile> file = folder.open(segmentName(id), error)) {
                file->resize(at);
            }
        }
        for (const std::uint64_t id : removals) {
            folder.remove(segmentName(id), error);
        }
    }
    return segments;
}

bool ImageHistory::matchesClose(HistoryFolder& folder, const std::vector<Segment>& segments,
                                StoredFile& image) {
    std::string error;
    std::unique_ptr<StoredFile> closed = folder.open(kClosedName, error);
    if (!closed || segments.empty()) {
        return true;
    }
    const std::uint64_t closedBytes = closed->size();
    std::vector<std::uint8_t> buf;
    growReadBuffer(buf, closedBytes);
    std::vector<TrackWrites> unused;
    const std::optional<RecordView> record = readRecord(*closed, closedBytes, 0, buf, unused);
    if (!record || record->type != RecordType::Closed || record->payload.size() != kClosedBytes) {
        return true;
    }
    const std::uint8_t* p = record->payload.data();
    // A close older than the newest segment says nothing about the image now.
    if (get64(p) != segments.back().info.id || get64(p + 8) != segments.back().fileBytes) {
        return true;
    }
    // The whole image in one read when it is smaller than a chunk: the same fingerprint.
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(std::clamp<std::uint64_t>(image.size(), 8, kChunkBytes)));
    return get64(p + 16) == image.size() && get64(p + 24) == fingerprint(image, chunk);
}

std::unique_ptr<ImageHistory> ImageHistory::open(std::unique_ptr<HistoryFolder> folder,
                                                 StoredFile& image, HistorySettings settings,
                                                 std::string& error, std::string& notice,
                                                 CheckpointReason opening) {
    std::unique_ptr<ImageHistory> history(new ImageHistory(std::move(folder), std::move(settings)));
    HistoryFolder& place = *history->folder;
    if (place.exists()) {
        std::string damage;
        bool changed = false;
        if (!place.lock(false, error)) {
            // A link or something else where the folder or its lock belongs is set aside like
            // any damage; a history kept by another program is left to it.
            damage = place.untrusted();
            if (damage.empty()) {
                return nullptr;
            }
        } else {
            history->segments = scan(place, boundsFor(image.size()), true, notice, damage);
            if (damage.empty()) {
                changed = !matchesClose(place, history->segments, image);
                damage = place.untrusted();
            }
        }
        if (!damage.empty()) {
            history->segments.clear();
            // Kept whole for whoever wants to look at it; this image starts a new history.
            const std::optional<std::string> aside =
                place.setAside(damagedTag(history->now()), error);
            if (!aside) {
                error =
                    "its history is damaged (" + damage + ") and could not be set aside: " + error;
                return nullptr;
            }
            notice = "the history was damaged (" + damage + "); it was set aside as \"" + *aside +
                     "\" and a new one begins";
        } else if (changed) {
            const std::size_t kept = history->segments.size();
            while (!history->segments.empty()) {
                history->dropOldest();
            }
            notice = "the image was changed by another program since its history was kept; its " +
                     std::to_string(kept) + " checkpoints no longer apply and were dropped";
        }
        for (const Segment& segment : history->segments) {
            history->totalBytes += segment.fileBytes;
            history->lastId = segment.info.id;
        }
    }
    // The image as it is now is the newest checkpoint when nothing was written after that,
    // and it still has that checkpoint's size: another, after a run that did not close, is a
    // change of its own.
    if (!history->segments.empty() && history->segments.back().saves.empty() &&
        history->segments.back().info.imageBytes == image.size()) {
        Segment& newest = history->segments.back();
        history->currentFile = place.open(segmentName(newest.info.id), error);
        if (history->currentFile) {
            newest.info.countsExact = true;
            return history;
        }
    }
    if (!history->startSegment(opening, 0, image.size(), false, error)) {
        return nullptr;
    }
    return history;
}

std::vector<Checkpoint> ImageHistory::read(HistoryFolder& folder, StoredFile* image,
                                           std::string& error) {
    std::string notice;
    std::string damage;
    std::vector<Segment> segments =
        scan(folder, boundsFor(image != nullptr ? image->size() : 0), false, notice, damage);
    const bool changed =
        damage.empty() && image != nullptr && !matchesClose(folder, segments, *image);
    if (damage.empty()) {
        damage = folder.untrusted();
    }
    if (!damage.empty()) {
        error = "its history is damaged (" + damage + "); a mount sets it aside";
        return {};
    }
    if (changed) {
        error = "the image was changed by another program since its history was kept";
        return {};
    }
    std::vector<Checkpoint> list;
    for (Segment& segment : segments) {
        list.push_back(std::move(segment.info));
    }
    return list;
}

bool ImageHistory::startSegment(CheckpointReason reason, std::uint64_t revertedTo,
                                std::uint64_t imageBytes, bool onDisk, std::string& error) {
    Segment segment;
    lastId = std::max(lastId, segments.empty() ? 0 : segments.back().info.id) + 1;
    segment.info.id = lastId;
    segment.info.unixMs = now();
    segment.info.reason = reason;
    segment.info.imageBytes = imageBytes;
    segment.info.revertedTo = revertedTo;
    segments.push_back(std::move(segment));
    currentFile.reset();
    liveWrites.clear();
    savedSpans.clear();
    return !onDisk || materialize(error);
}

// Writes the current checkpoint to disk, making the folder if need be.
bool ImageHistory::materialize(std::string& error) {
    Segment& current = segments.back();
    holdBuffers();
    if (current.onDisk) {
        return true;
    }
    if (unavailable) {
        error = "the history could not be kept";
        return false;
    }
    if (!folder->lock(true, error)) {
        unavailable = true;
        return false;
    }
    currentFile = folder->create(segmentName(current.info.id), error);
    if (!currentFile) {
        return false;
    }
    std::uint8_t* p = recordBuf.data() + kHeadBytes;
    std::fill(p, p + kCheckpointBytes, std::uint8_t{0});
    put64(p, current.info.id);
    put64(p + 8, static_cast<std::uint64_t>(current.info.unixMs));
    p[16] = static_cast<std::uint8_t>(current.info.reason);
    put64(p + 24, current.info.imageBytes);
    put64(p + 32, current.info.revertedTo);
    const std::size_t length =
        sealRecord(recordBuf.all(), RecordType::Checkpoint, kCheckpointBytes);
    if (currentFile->writeAt(0, std::span(recordBuf.data(), length)) != length ||
        (settings.sync && (!currentFile->flush() || !folder->sync(error)))) {
        if (error.empty()) {
            error = lastSystemErrorText();
        }
        currentFile.reset();
        folder->remove(segmentName(current.info.id), error);
        return false;
    }
    current.onDisk = true;
    current.fileBytes = length;
    totalBytes += length;
    return true;
}

bool ImageHistory::appendRecord(std::uint32_t type, std::span<const std::uint8_t> payload,
                                std::string& error) {
    Segment& current = segments.back();
    holdBuffers();
    recordBuf.atLeast(kHeadBytes + payload.size());
    std::copy(payload.begin(), payload.end(), recordBuf.data() + kHeadBytes);
    const std::size_t length =
        sealRecord(recordBuf.all(), static_cast<RecordType>(type), payload.size());
    if (currentFile->writeAt(current.fileBytes, std::span(recordBuf.data(), length)) != length ||
        (settings.sync && !currentFile->flush())) {
        error = lastSystemErrorText();
        return false;
    }
    current.fileBytes += length;
    totalBytes += length;
    return true;
}

bool ImageHistory::covered(std::uint64_t offset, std::uint32_t length) const {
    auto after = std::upper_bound(savedSpans.begin(), savedSpans.end(),
                                  std::make_pair(offset, ~std::uint64_t{0}));
    if (after == savedSpans.begin()) {
        return length == 0;
    }
    --after;
    return after->first <= offset && after->second >= offset + length;
}

void ImageHistory::markSaved(std::uint64_t offset, std::uint32_t length) {
    std::uint64_t start = offset;
    std::uint64_t end = offset + length;
    auto first =
        std::lower_bound(savedSpans.begin(), savedSpans.end(), std::make_pair(start, start),
                         [](const auto& a, const auto& b) { return a.second < b.first; });
    auto last = first;
    while (last != savedSpans.end() && last->first <= end) {
        start = std::min(start, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    first = savedSpans.erase(first, last);
    savedSpans.insert(first, {start, end});
}

void ImageHistory::countWrite(std::uint64_t offset, std::uint32_t length) {
    const TrackWrites key{offset, length, 0};
    auto at = std::lower_bound(liveWrites.begin(), liveWrites.end(), key, lessStretch);
    if (at != liveWrites.end() && at->offset == offset && at->length == length) {
        ++at->writes;
        return;
    }
    liveWrites.insert(at, {offset, length, 1});
}

bool ImageHistory::writtenSinceCheckpoint() const {
    return !liveWrites.empty();
}

bool ImageHistory::beforeWrite(StoredFile& image, std::uint64_t offset, std::uint32_t length,
                               std::string& error) {
    if (suspended) {
        return true;
    }
    if (!covered(offset, length)) {
        if (!saveRange(image, offset, length, error)) {
            giveUp(error);
            return false;
        }
    }
    countWrite(offset, length);
    return true;
}

// Saves the old content of [offset, offset + length) in records of at most kChunkBytes.
bool ImageHistory::saveRange(StoredFile& image, std::uint64_t offset, std::uint64_t length,
                             std::string& error) {
    if (!materialize(error)) {
        return false;
    }
    const std::uint64_t size = image.size();
    for (std::uint64_t done = 0; done < length;) {
        const auto part =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, kChunkBytes));
        const std::uint64_t at = offset + done;
        const auto present =
            static_cast<std::uint32_t>(at >= size ? 0 : std::min<std::uint64_t>(part, size - at));
        std::uint8_t* p = recordBuf.data() + kHeadBytes;
        put64(p, at);
        put32(p + 8, part);
        put32(p + 12, present);
        if (image.readAt(at, std::span(p + kSaveHeadBytes, present)) != present) {
            error = "the image's old content could not be read: " + lastSystemErrorText();
            return false;
        }
        const std::size_t record =
            sealRecord(recordBuf.all(), RecordType::Save, kSaveHeadBytes + present);
        Segment& current = segments.back();
        if (currentFile->writeAt(current.fileBytes, std::span(recordBuf.data(), record)) !=
            record) {
            error = lastSystemErrorText();
            return false;
        }
        current.saves.push_back(
            {at, part, present, current.fileBytes + kHeadBytes + kSaveHeadBytes});
        current.fileBytes += record;
        totalBytes += record;
        markSaved(at, part);
        done += part;
    }
    // The old content is durable before the image is touched.
    if (settings.sync && !currentFile->flush()) {
        error = lastSystemErrorText();
        return false;
    }
    keepWithinLimit();
    return true;
}

// The checkpoints can no longer be put back exactly: they go, and recording starts again at
// the next checkpoint.
void ImageHistory::giveUp(const std::string&) {
    currentFile.reset();
    while (!segments.empty()) {
        dropOldest();
    }
    liveWrites.clear();
    savedSpans.clear();
    suspended = true;
}

void ImageHistory::dropOldest() {
    Segment& oldest = segments.front();
    std::string error;
    if (oldest.onDisk) {
        if (segments.size() == 1) {
            currentFile.reset();
        }
        folder->remove(segmentName(oldest.info.id), error);
        totalBytes -= std::min(totalBytes, oldest.fileBytes);
    }
    segments.erase(segments.begin());
}

void ImageHistory::keepWithinLimit() {
    if (reverting) {
        return;
    }
    const auto onDisk = [this] {
        return std::count_if(segments.begin(), segments.end(),
                             [](const Segment& s) { return s.onDisk; });
    };
    while (totalBytes > settings.limitBytes && onDisk() > 1) {
        dropOldest();
    }
}

// Closes the current segment with its write counts, so they outlive the run.
bool ImageHistory::finishSegment(std::string& error) {
    Segment& current = segments.back();
    current.info.writes = liveWrites;
    current.info.countsExact = true;
    if (!current.onDisk || liveWrites.empty() || !currentFile) {
        return true;
    }
    std::vector<std::uint8_t> counts(liveWrites.size() * kCountBytes);
    for (std::size_t i = 0; i < liveWrites.size(); ++i) {
        put64(counts.data() + i * kCountBytes, liveWrites[i].offset);
        put32(counts.data() + i * kCountBytes + 8, liveWrites[i].length);
        put32(counts.data() + i * kCountBytes + 12, liveWrites[i].writes);
    }
    return appendRecord(static_cast<std::uint32_t>(RecordType::Counts), counts, error);
}

std::optional<std::uint64_t> ImageHistory::checkpoint(StoredFile& image, CheckpointReason reason,
                                                      std::string& error) {
    bool onDisk = true;
    if (suspended || segments.empty()) {
        // Starting again after giving up: the image as it is now is the first checkpoint, put
        // on disk with the first write, as at a mount.
        suspended = false;
        segments.clear();
        totalBytes = 0;
        onDisk = false;
    } else if (!writtenSinceCheckpoint()) {
        // Asked for: it outlives the run even if nothing is written after it.
        if (reason == CheckpointReason::Requested && !materialize(error)) {
            return std::nullopt;
        }
        return segments.back().info.id;
    } else if (!finishSegment(error)) {
        giveUp(error);
        return std::nullopt;
    }
    if (!startSegment(reason, 0, image.size(), onDisk, error)) {
        giveUp(error);
        return std::nullopt;
    }
    keepWithinLimit();
    return segments.back().info.id;
}

std::vector<Checkpoint> ImageHistory::checkpoints() const {
    std::vector<Checkpoint> list;
    list.reserve(segments.size());
    for (const Segment& segment : segments) {
        list.push_back(segment.info);
    }
    if (!list.empty()) {
        list.back().writes = liveWrites;
        list.back().countsExact = true;
    }
    return list;
}

// Where the bytes the image had at segments[from]'s checkpoint are: for each byte, the oldest
// save after that checkpoint that holds it; a byte saved nowhere is unchanged since.
std::vector<ImageHistory::Piece> ImageHistory::piecesFor(std::size_t from) const {
    std::vector<Piece> pieces;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> claimed;  // sorted, disjoint
    for (std::size_t s = from; s < segments.size(); ++s) {
        for (const SavedRange& saved : segments[s].saves) {
            std::uint64_t at = saved.imageOffset;
            const std::uint64_t end = saved.imageOffset + saved.length;
            auto it =
                std::lower_bound(claimed.begin(), claimed.end(), std::make_pair(at, at),
                                 [](const auto& a, const auto& b) { return a.second <= b.first; });
            // Walk the gaps between the stretches already claimed.
            while (at < end) {
                const std::uint64_t gapEnd = it == claimed.end() ? end : std::min(end, it->first);
                if (at < gapEnd) {
                    const std::uint64_t presentEnd = saved.imageOffset + saved.present;
                    if (at < presentEnd) {
                        const std::uint64_t upTo = std::min(gapEnd, presentEnd);
                        pieces.push_back(
                            {at, upTo - at, s, saved.dataAt + (at - saved.imageOffset), true});
                        at = upTo;
                    }
                    if (at < gapEnd) {
                        pieces.push_back({at, gapEnd - at, s, 0, false});
                        at = gapEnd;
                    }
                }
                if (it != claimed.end() && at >= it->first) {
                    at = std::max(at, it->second);
                    ++it;
                }
            }
            // Claim the whole save, merging with its neighbours.
            std::uint64_t start = saved.imageOffset;
            std::uint64_t stop = end;
            auto first =
                std::lower_bound(claimed.begin(), claimed.end(), std::make_pair(start, start),
                                 [](const auto& a, const auto& b) { return a.second < b.first; });
            auto last = first;
            while (last != claimed.end() && last->first <= stop) {
                start = std::min(start, last->first);
                stop = std::max(stop, last->second);
                ++last;
            }
            first = claimed.erase(first, last);
            claimed.insert(first, {start, stop});
        }
    }
    return pieces;
}

bool ImageHistory::writeThrough(StoredFile& image, std::uint64_t offset,
                                std::span<const std::uint8_t> data, std::string& error) {
    if (!beforeWrite(image, offset, static_cast<std::uint32_t>(data.size()), error)) {
        return false;
    }
    if (image.writeAt(offset, data) != data.size()) {
        error = "the image could not be written: " + lastSystemErrorText();
        return false;
    }
    return true;
}

std::optional<std::uint64_t> ImageHistory::revert(StoredFile& image, std::uint64_t id,
                                                  std::string& error) {
    const auto found = std::find_if(segments.begin(), segments.end(),
                                    [id](const Segment& s) { return s.info.id == id; });
    if (found == segments.end() || suspended) {
        error = segments.empty() || suspended
                    ? "there is no checkpoint " + std::to_string(id)
                    : "there is no checkpoint " + std::to_string(id) + " (the checkpoints are " +
                          std::to_string(segments.front().info.id) + " to " +
                          std::to_string(segments.back().info.id) + ")";
        return std::nullopt;
    }
    const std::size_t from = static_cast<std::size_t>(found - segments.begin());
    if (from + 1 == segments.size() && !writtenSinceCheckpoint()) {
        return id;
    }
    const std::uint64_t targetBytes = found->info.imageBytes;
    const std::vector<Piece> pieces = piecesFor(from);
    // Opened before any write, so the pieces are read from the files they were found in.
    std::vector<std::unique_ptr<StoredFile>> sources(segments.size());
    for (const Piece& piece : pieces) {
        if (piece.present && !sources[piece.segment]) {
            sources[piece.segment] =
                folder->open(segmentName(segments[piece.segment].info.id), error);
            if (!sources[piece.segment]) {
                return std::nullopt;
            }
        }
    }
    holdBuffers();
    // Nothing is dropped for the limit while the pieces point into the segments.
    reverting = true;
    // The state the revert leaves becomes a checkpoint first, so the revert can be undone.
    if (writtenSinceCheckpoint() && !checkpoint(image, CheckpointReason::BeforeRevert, error)) {
        reverting = false;
        return std::nullopt;
    }
    bool ok = true;
    for (const Piece& piece : pieces) {
        // Bytes past the checkpoint's size are cut off at the end: a save that says they were
        // there (none of ours) has them written nowhere.
        if (!piece.present || piece.imageOffset >= targetBytes) {
            continue;
        }
        const std::uint64_t length = std::min(piece.length, targetBytes - piece.imageOffset);
        for (std::uint64_t done = 0; ok && done < length;) {
            const std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(length - done, copyBuf.size()));
            const std::span<std::uint8_t> chunk(copyBuf.data(), part);
            if (sources[piece.segment]->readAt(piece.dataAt + done, chunk) != part) {
                error = "the history could not be read: " + lastSystemErrorText();
                ok = false;
            } else {
                ok = writeThrough(image, piece.imageOffset + done, chunk, error);
            }
            done += part;
        }
        if (!ok) {
            break;
        }
    }
    const std::uint64_t size = image.size();
    if (ok && size != targetBytes) {
        // What is cut off is saved first, so the revert can be undone whole; what the image
        // grows by is a change too, saved as bytes that were not there.
        const std::uint64_t from = std::min(size, targetBytes);
        const std::uint64_t length = std::max(size, targetBytes) - from;
        ok = saveRange(image, from, length, error);
        if (ok) {
            countWrite(from,
                       static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX)));
        }
    }
    if (ok && image.size() != targetBytes && !image.resize(targetBytes)) {
        error = "the image could not be resized: " + lastSystemErrorText();
        ok = false;
    }
    if (ok && settings.sync && !image.flush()) {
        error = "the image could not be flushed: " + lastSystemErrorText();
        ok = false;
    }
    reverting = false;
    // Closed before anything is dropped: an open file cannot be removed everywhere.
    sources.clear();
    if (!ok) {
        keepWithinLimit();
        return std::nullopt;
    }
    // Nothing written (the image already was as then): the newest checkpoint stands for it.
    if (!writtenSinceCheckpoint()) {
        return segments.back().info.id;
    }
    if (!finishSegment(error) ||
        !startSegment(CheckpointReason::Reverted, id, image.size(), true, error)) {
        giveUp(error);
        return std::nullopt;
    }
    keepWithinLimit();
    return segments.back().info.id;
}

void ImageHistory::close(StoredFile& image) {
    std::string error;
    if (suspended || segments.empty() || !finishSegment(error)) {
        return;
    }
    const auto newest =
        std::find_if(segments.rbegin(), segments.rend(), [](const Segment& s) { return s.onDisk; });
    if (newest == segments.rend()) {
        return;
    }
    holdBuffers();
    std::unique_ptr<StoredFile> closed = folder->create(kClosedName, error);
    if (!closed) {
        return;
    }
    std::uint8_t* p = recordBuf.data() + kHeadBytes;
    put64(p, newest->info.id);
    put64(p + 8, newest->fileBytes);
    put64(p + 16, image.size());
    put64(p + 24, fingerprint(image, copyBuf.all()));
    const std::size_t length = sealRecord(recordBuf.all(), RecordType::Closed, kClosedBytes);
    closed->writeAt(0, std::span(recordBuf.data(), length));
    if (settings.sync) {
        closed->flush();
    }
    // Closed: nothing more is recorded.
    suspended = true;
}

ImageHistory::Followed ImageHistory::follow(StoredFile& image) {
    Followed followed;
    std::string renamed;
    const HistoryFolder::ImageAt at = folder->imageAt(renamed);
    if (at == HistoryFolder::ImageAt::ItsName) {
        return followed;
    }
    std::string error;
    if (at == HistoryFolder::ImageAt::Renamed) {
        const bool reopen = currentFile != nullptr;
        currentFile.reset();
        if (const std::optional<std::string> moved = folder->follow(renamed, error)) {
            if (reopen && !segments.empty()) {
                currentFile = folder->open(segmentName(segments.back().info.id), error);
                if (!currentFile) {
                    giveUp(error);
                }
            }
            followed.notice = "the image is \"" + renamed +
                              "\" now: its history went with it, as \"" + *moved + "\"";
            return followed;
        }
    } else {
        // Closed first, so what it says of the image is on disk wherever it goes.
        close(image);
        currentFile.reset();
    }
    followed.kept = false;
    suspended = true;
    const std::optional<std::string> aside = folder->setAside(movedTag(now()), error);
    followed.notice =
        aside ? "its image is no longer under its name: the history was set aside "
                "as \"" +
                    *aside + "\" and none is kept for it"
              : "its image is no longer under its name: no history is kept for it (" + error + ")";
    return followed;
}

}  // namespace corvid
