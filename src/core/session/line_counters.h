#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/images/drive_slots.h"
#include "core/protocol/packet.h"

namespace corvid {

// Tracks a drive's map follows; the track field holds twelve bits, but no served image has
// more tracks than this at its shortest track. A track beyond it is counted, never mapped.
inline constexpr std::int32_t kMappedTracks = 2048;

// The three requests a valid packet names.
enum class PacketCount : std::uint8_t { Read, Write, Stat };
inline constexpr std::size_t kPacketCounts = 3;

// What went wrong on the line, each with its own count and the time it last happened.
enum class LineFault : std::uint8_t {
    BadChecksum,            // ten bytes whose checksum does not match
    UnknownCommand,         // a valid packet whose letters name no request
    CutByQuietPoll,         // part of a packet, then a poll that found nothing
    WriteRefusedEmpty,      // "WRIT" to an empty drive
    WriteRefusedTooLong,    // "WRIT" longer than any served track
    WriteRefusedProtected,  // "WRIT" to a write-protected drive
    BadBlock,               // a block bad or late: "WSTA" 2
    ShortWrite,             // a block the image could not take: "WSTA" 3
    ReadEmptySlot,          // "READ" of an empty drive, not answered
    ReadTooLong,            // "READ" longer than any served track, not answered
    ReadShortImage,         // "READ" past the image's end, not answered
};
inline constexpr std::size_t kLineFaults = 11;

// Snake-case names, as the metrics' labels and the page's JSON carry them.
const char* packetCountName(PacketCount kind);
const char* lineFaultName(LineFault fault);

// What one drive slot saw. The counts run for the server's life; the maps start again at
// each mount, and the "since checkpoint" ones at each checkpoint of the drive's image.
struct DriveCounters {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::bitset<kMappedTracks> readSinceMount;
    std::bitset<kMappedTracks> writtenSinceMount;
    std::bitset<kMappedTracks> readSinceCheckpoint;
    // Writes of each track since the last checkpoint, held at 255.
    std::array<std::uint8_t, kMappedTracks> writesSinceCheckpoint{};
    // The last track read or written, for the page's map; -1 before any.
    std::int32_t lastTrack = -1;
    bool lastWasWrite = false;
};

// The line's counters, kept by the serving session: fixed-size, nothing allocated as they
// move. Fed by CountingEvents (the service's events) and CountingPort (the bytes).
class LineCounters {
  public:
    using Time = std::chrono::steady_clock::duration;

    void packet(PacketCount kind) { ++packets[static_cast<std::size_t>(kind)]; }
    void fault(LineFault what, Time now) {
        const auto at = static_cast<std::size_t>(what);
        ++faults[at];
        lastFaultAt[at] = now;
        lastAnyFaultAt = now;
    }
    void received(std::size_t bytes) { bytesIn += bytes; }
    void sent(std::size_t bytes) { bytesOut += bytes; }
    void trackRead(std::int32_t drive, std::int32_t track);
    void trackWritten(std::int32_t drive, std::int32_t track);
    // A new image in the slot: its maps start empty.
    void mounted(std::int32_t drive);
    // A checkpoint of the drive's image: what changed since starts again.
    void checkpointed(std::int32_t drive);

    std::uint64_t packetCount(PacketCount kind) const {
        return packets[static_cast<std::size_t>(kind)];
    }
    std::uint64_t packetTotal() const { return packets[0] + packets[1] + packets[2]; }
    std::uint64_t faultCount(LineFault what) const {
        return faults[static_cast<std::size_t>(what)];
    }
    std::uint64_t faultTotal() const;
    std::optional<Time> lastFault(LineFault what) const {
        return lastFaultAt[static_cast<std::size_t>(what)];
    }
    std::optional<Time> lastFaultOfAny() const { return lastAnyFaultAt; }
    std::uint64_t bytesReceived() const { return bytesIn; }
    std::uint64_t bytesSent() const { return bytesOut; }
    // Drives outside 0-15 have no counters: an empty set is given for them.
    const DriveCounters& drive(std::int32_t drive) const;
    std::uint64_t readsAnswered() const;
    std::uint64_t writesTaken() const;

  private:
    DriveCounters* slot(std::int32_t drive);

    std::array<std::uint64_t, kPacketCounts> packets{};
    std::array<std::uint64_t, kLineFaults> faults{};
    std::array<std::optional<Time>, kLineFaults> lastFaultAt{};
    std::optional<Time> lastAnyFaultAt;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::array<DriveCounters, kDriveSlots> drives{};
};

// The tracks set in a map, counted once.
std::int32_t tracksTouched(const std::bitset<kMappedTracks>& map);
// Tracks written at least once in a since-checkpoint map.
std::int32_t tracksTouched(const std::array<std::uint8_t, kMappedTracks>& writes);

}  // namespace corvid
