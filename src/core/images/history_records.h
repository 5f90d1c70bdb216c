#pragma once

// The history's files, record by record: a 12-byte head (type, payload length, CRC-32 of both
// and the payload), then the payload, little-endian throughout. A record cut short or changed
// fails its CRC, and a segment is read up to there. What each record may say is bounded here;
// the store (image_history.cpp) decides what a history does with them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/checkpoint.h"
#include "core/images/image_file.h"

namespace corvid::records {

enum class RecordType : std::uint32_t { Checkpoint = 1, Save = 2, Counts = 3, Closed = 4 };

inline constexpr std::size_t kHeadBytes = 12;
inline constexpr std::size_t kCheckpointBytes = 40;
inline constexpr std::size_t kSaveHeadBytes = 16;
inline constexpr std::size_t kCountBytes = 16;
inline constexpr std::size_t kClosedBytes = 32;
// The largest stretch saved in one record: a revert saves longer ones piece by piece.
inline constexpr std::size_t kChunkBytes = 64 * 1024;
// A record larger than this is damage, not a record.
inline constexpr std::uint32_t kMaxPayload = 16u << 20;
inline constexpr const char* kClosedName = "closed";
inline constexpr const char* kSegmentSuffix = ".seg";

inline void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline void put64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline std::uint32_t get32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | at[i];
    }
    return v;
}
inline std::uint64_t get64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | at[i];
    }
    return v;
}

// Whether [offset, offset + length) ends within `bound`.
inline bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t bound) {
    return offset <= bound && length <= bound - offset;
}

// Room for the largest payload but the write counts, which are read a piece at a time.
inline constexpr std::size_t kReadBufferBytes = kSaveHeadBytes + kChunkBytes;

struct RecordView {
    RecordType type = RecordType::Checkpoint;
    // The payload, but for write counts: those are decoded as they are read.
    std::span<const std::uint8_t> payload;
    std::uint64_t recordBytes = 0;
};

// The CRC-32 of `bytes`, carried on from `crc`.
std::uint32_t crcUpdate(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Puts the head before a payload already in buf[kHeadBytes...]; returns the record's length.
std::size_t sealRecord(std::span<std::uint8_t> buf, RecordType type, std::size_t payload);

// The largest payload a record of each type has: a record of our own never holds more.
std::uint64_t maxPayload(RecordType type);

// The whole record at `at` in a file of `fileBytes`, read through `buf` (kReadBufferBytes, or
// the file's length when that is smaller, and at least kCountBytes), or nothing when the file ends
// there or the record is cut short or torn. A payload larger than `buf` is read a piece at a time
// for its CRC and left out of the view; write counts go to `counts` entry by entry as they are read
// (a payload of a length not a multiple of an entry leaves the rest). Nothing is allocated by what
// the record says.
std::optional<RecordView> readRecord(StoredFile& file, std::uint64_t fileBytes, std::uint64_t at,
                                     std::span<std::uint8_t> buf, std::vector<TrackWrites>& counts);

// What a whole record after a segment's checkpoint says that no run of ours writes, and so
// no crash leaves; empty when it is a save or write counts within `imageBound`.
std::string recordDamage(const RecordView& record, const std::vector<TrackWrites>& counts,
                         std::uint64_t imageBound);

// "0000000007.seg" for checkpoint 7, and back; null for a name that is no segment's.
std::string segmentName(std::uint64_t id);
std::optional<std::uint64_t> segmentId(std::string_view name);

// FNV-1a over the image, eight bytes a step: enough to tell another image from this one.
std::uint64_t fingerprint(StoredFile& image, std::span<std::uint8_t> buf);

// What a checkpoint record's payload (kCheckpointBytes) says.
Checkpoint decodeCheckpoint(std::span<const std::uint8_t> p);

}  // namespace corvid::records
