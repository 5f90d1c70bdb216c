#include "core/images/history_records.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace corvid::records {

namespace {

// The reflected CRC-32 (polynomial 0xEDB88320) sliced by eight: kCrc[k][b] is the CRC of
// byte b followed by k zero bytes, so eight bytes are folded in per step, with the same
// values as a byte at a time.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables makeCrcTables() {
    CrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        tables[0][i] = c;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t prev = tables[k - 1][i];
            tables[k][i] = tables[0][prev & 0xFFu] ^ (prev >> 8);
        }
    }
    return tables;
}
constexpr CrcTables kCrc = makeCrcTables();

}  // namespace

std::uint32_t crcUpdate(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        const std::uint32_t low = crc ^ get32(p);
        const std::uint32_t high = get32(p + 4);
        crc = kCrc[7][low & 0xFFu] ^ kCrc[6][(low >> 8) & 0xFFu] ^ kCrc[5][(low >> 16) & 0xFFu] ^
              kCrc[4][low >> 24] ^ kCrc[3][high & 0xFFu] ^ kCrc[2][(high >> 8) & 0xFFu] ^
              kCrc[1][(high >> 16) & 0xFFu] ^ kCrc[0][high >> 24];
    }
    for (; n > 0; --n, ++p) {
        crc = kCrc[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

// Puts the head before a payload already in buf[kHeadBytes...]; returns the record's length.
std::size_t sealRecord(std::span<std::uint8_t> buf, RecordType type, std::size_t payload) {
    put32(buf.data(), static_cast<std::uint32_t>(type));
    put32(buf.data() + 4, static_cast<std::uint32_t>(payload));
    std::uint32_t crc = crcUpdate(0xFFFFFFFFu, std::span(buf.data(), 8));
    crc = crcUpdate(crc, std::span(buf.data() + kHeadBytes, payload)) ^ 0xFFFFFFFFu;
    put32(buf.data() + 8, crc);
    return kHeadBytes + payload;
}

// The largest payload a record of each type has: a record of our own never holds more.
std::uint64_t maxPayload(RecordType type) {
    switch (type) {
        case RecordType::Checkpoint:
            return kCheckpointBytes;
        case RecordType::Save:
            return kSaveHeadBytes + kChunkBytes;
        case RecordType::Counts:
            return kMaxPayload;
        case RecordType::Closed:
            return kClosedBytes;
    }
    return 0;
}

// The whole record at `at` in a file of `fileBytes`, read through `buf` (kReadBufferBytes, or
// the file's length when that is smaller, and at least kCountBytes), or nothing when the file ends
// there or the record is cut short or torn. A payload larger than `buf` is read a piece at a time
// for its CRC and left out of the view; write counts go to `counts` entry by entry as they are read
// (a payload of a length not a multiple of an entry leaves the rest). Nothing is allocated by what
// the record says.
std::optional<RecordView> readRecord(StoredFile& file, std::uint64_t fileBytes, std::uint64_t at,
                                     std::span<std::uint8_t> buf,
                                     std::vector<TrackWrites>& counts) {
    std::array<std::uint8_t, kHeadBytes> head{};
    if (at > fileBytes || fileBytes - at < kHeadBytes || file.readAt(at, head) != kHeadBytes) {
        return std::nullopt;
    }
    const std::uint32_t type = get32(head.data());
    const std::uint32_t length = get32(head.data() + 4);
    if (length > kMaxPayload || fileBytes - at - kHeadBytes < length) {
        return std::nullopt;
    }
    RecordView view{static_cast<RecordType>(type), {}, kHeadBytes + std::uint64_t{length}};
    std::uint32_t crc = crcUpdate(0xFFFFFFFFu, std::span(head.data(), 8));
    counts.clear();
    if (view.type == RecordType::Counts || length > buf.size()) {
        const std::size_t step = buf.size() / kCountBytes * kCountBytes;
        for (std::uint32_t done = 0; done < length;) {
            const std::span<std::uint8_t> piece =
                buf.first(std::min<std::size_t>(step, length - done));
            if (file.readAt(at + kHeadBytes + done, piece) != piece.size()) {
                return std::nullopt;
            }
            crc = crcUpdate(crc, piece);
            for (std::size_t i = 0;
                 view.type == RecordType::Counts && i + kCountBytes <= piece.size();
                 i += kCountBytes) {
                counts.push_back({get64(piece.data() + i), get32(piece.data() + i + 8),
                                  get32(piece.data() + i + 12)});
            }
            done += static_cast<std::uint32_t>(piece.size());
        }
    } else {
        view.payload = buf.first(length);
        if (file.readAt(at + kHeadBytes, buf.first(length)) != length) {
            return std::nullopt;
        }
        crc = crcUpdate(crc, view.payload);
    }
    if ((crc ^ 0xFFFFFFFFu) != get32(head.data() + 8)) {
        return std::nullopt;
    }
    return view;
}

// What a whole record after a segment's checkpoint says that no run of ours writes, and so
// no crash leaves; empty when it is a save or write counts within `imageBound`.
std::string recordDamage(const RecordView& record, const std::vector<TrackWrites>& counts,
                         std::uint64_t imageBound) {
    const std::uint64_t payloadBytes = record.recordBytes - kHeadBytes;
    if (payloadBytes > maxPayload(record.type) ||
        (record.type != RecordType::Save && record.type != RecordType::Counts)) {
        return "a record of type " + std::to_string(static_cast<std::uint32_t>(record.type)) +
               " and " + std::to_string(payloadBytes) + " bytes";
    }
    if (record.type == RecordType::Counts) {
        const bool fits = payloadBytes % kCountBytes == 0 &&
                          std::all_of(counts.begin(), counts.end(), [&](const TrackWrites& w) {
                              return within(w.offset, w.length, imageBound);
                          });
        return fits ? std::string() : "write counts that do not fit the image";
    }
    const std::span<const std::uint8_t> p = record.payload;
    if (p.size() < kSaveHeadBytes) {
        return "a save of " + std::to_string(p.size()) + " bytes";
    }
    const std::uint64_t offset = get64(p.data());
    const std::uint32_t length = get32(p.data() + 8);
    const std::uint32_t present = get32(p.data() + 12);
    if (length > kChunkBytes || present > length || p.size() != kSaveHeadBytes + present ||
        !within(offset, length, imageBound)) {
        return "a save of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
               " that does not fit the image";
    }
    return {};
}

std::string segmentName(std::uint64_t id) {
    std::string digits = std::to_string(id);
    return std::string(digits.size() < 10 ? 10 - digits.size() : 0, '0') + digits + kSegmentSuffix;
}

std::optional<std::uint64_t> segmentId(std::string_view name) {
    if (name.size() != 10 + std::string_view(kSegmentSuffix).size() ||
        !name.ends_with(kSegmentSuffix)) {
        return std::nullopt;
    }
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + 10, id);
    if (ec != std::errc{} || end != name.data() + 10 || id == 0) {
        return std::nullopt;
    }
    return id;
}

// FNV-1a over the image, eight bytes a step: enough to tell another image from this one.
std::uint64_t fingerprint(StoredFile& image, std::span<std::uint8_t> buf) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const std::uint64_t size = image.size();
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t got = image.readAt(at, buf);
        if (got == 0) {
            break;
        }
        std::size_t i = 0;
        for (; i + 8 <= got; i += 8) {
            hash = (hash ^ get64(buf.data() + i)) * 0x100000001b3ull;
        }
        for (; i < got; ++i) {
            hash = (hash ^ buf[i]) * 0x100000001b3ull;
        }
        at += got;
    }
    return hash ^ size;
}

Checkpoint decodeCheckpoint(std::span<const std::uint8_t> p) {
    Checkpoint c;
    c.id = get64(p.data());
    c.unixMs = static_cast<std::int64_t>(get64(p.data() + 8));
    c.reason = static_cast<CheckpointReason>(p[16]);
    c.imageBytes = get64(p.data() + 24);
    c.revertedTo = get64(p.data() + 32);
    return c;
}

}  // namespace corvid::records
