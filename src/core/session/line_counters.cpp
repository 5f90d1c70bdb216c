/*
 * Names the counters for output and keeps each drive slot's read and write counts with its track
 * maps. A drive outside 0 to kDriveSlots-1 goes nowhere: slot gives null to the updaters and drive
 * gives a shared empty set to readers. A track outside 0 to kMappedTracks-1 still adds to the
 * lifetime count but marks no map and leaves lastTrack alone. mounted and checkpointed clear only
 * maps, so the sums from readsAnswered and writesTaken run across mounts.
 */
#include "core/session/line_counters.h"

#include <algorithm>

namespace corvid {

namespace {
// Indexed by enum value, so the order here must match PacketCount and LineFault, and the counts
// must match kPacketCounts and kLineFaults.
constexpr std::array<const char*, kPacketCounts> kPacketNames{"read", "write", "stat"};
constexpr std::array<const char*, kLineFaults> kFaultNames{
    "bad_checksum",     "unknown_command", "cut_by_quiet_poll",   "write_empty_drive",
    "write_too_long",   "write_protected", "bad_block",           "short_write",
    "read_empty_drive", "read_too_long",   "read_past_image_end",
};
// The ceiling of a per-track write count, the largest value a uint8_t holds.
constexpr std::uint8_t kMostWrites = 255;
// Returned by drive() for an out-of-range drive, so a caller always gets a reference with zero
// counts.
const DriveCounters kNoDrive{};
}  // namespace

const char* packetCountName(PacketCount kind) {
    return kPacketNames[static_cast<std::size_t>(kind)];
}

const char* lineFaultName(LineFault fault) {
    return kFaultNames[static_cast<std::size_t>(fault)];
}

// Null for a drive below 0 or at or above kDriveSlots, which makes each updater return without
// counting.
DriveCounters* LineCounters::slot(std::int32_t drive) {
    return drive >= 0 && drive < kDriveSlots ? &drives[static_cast<std::size_t>(drive)] : nullptr;
}

const DriveCounters& LineCounters::drive(std::int32_t drive) const {
    return drive >= 0 && drive < kDriveSlots ? drives[static_cast<std::size_t>(drive)] : kNoDrive;
}

void LineCounters::trackRead(std::int32_t drive, std::int32_t track) {
    DriveCounters* counts = slot(drive);
    if (counts == nullptr) {
        return;
    }
    ++counts->reads;
    // Example: track 3000 on drive 1 adds to reads but sets no bit, since the maps hold 2048
    // tracks.
    if (track >= 0 && track < kMappedTracks) {
        counts->readSinceMount.set(static_cast<std::size_t>(track));
        counts->readSinceCheckpoint.set(static_cast<std::size_t>(track));
        counts->lastTrack = track;
        counts->lastWasWrite = false;
    }
}

void LineCounters::trackWritten(std::int32_t drive, std::int32_t track) {
    DriveCounters* counts = slot(drive);
    if (counts == nullptr) {
        return;
    }
    ++counts->writes;
    if (track >= 0 && track < kMappedTracks) {
        const auto at = static_cast<std::size_t>(track);
        counts->writtenSinceMount.set(at);
        std::uint8_t& times = counts->writesSinceCheckpoint[at];
        // Saturates: a track written 300 times since the checkpoint shows 255 rather than wrapping
        // to 44.
        times = times == kMostWrites ? times : static_cast<std::uint8_t>(times + 1);
        counts->lastTrack = track;
        counts->lastWasWrite = true;
    }
}

void LineCounters::mounted(std::int32_t drive) {
    if (DriveCounters* counts = slot(drive)) {
        // The counts run on; only what the maps show belongs to the image.
        const std::uint64_t reads = counts->reads;
        const std::uint64_t writes = counts->writes;
        *counts = DriveCounters{};
        // Put back after the reset, which also returns lastTrack to -1 and clears lastWasWrite.
        counts->reads = reads;
        counts->writes = writes;
    }
}

void LineCounters::checkpointed(std::int32_t drive) {
    if (DriveCounters* counts = slot(drive)) {
        // The since-mount maps and lastTrack are left as they are.
        counts->readSinceCheckpoint.reset();
        counts->writesSinceCheckpoint.fill(0);
    }
}

std::uint64_t LineCounters::faultTotal() const {
    std::uint64_t total = 0;
    for (const std::uint64_t count : faults) {
        total += count;
    }
    return total;
}

// Sums every slot, counts made under images since unmounted included.
std::uint64_t LineCounters::readsAnswered() const {
    std::uint64_t total = 0;
    for (const DriveCounters& counts : drives) {
        total += counts.reads;
    }
    return total;
}

std::uint64_t LineCounters::writesTaken() const {
    std::uint64_t total = 0;
    for (const DriveCounters& counts : drives) {
        total += counts.writes;
    }
    return total;
}

std::int32_t tracksTouched(const std::bitset<kMappedTracks>& map) {
    return static_cast<std::int32_t>(map.count());
}

// Counts tracks with a nonzero write count, so the 255 ceiling does not change the result.
std::int32_t tracksTouched(const std::array<std::uint8_t, kMappedTracks>& writes) {
    return static_cast<std::int32_t>(
        std::count_if(writes.begin(), writes.end(), [](std::uint8_t n) { return n > 0; }));
}

}  // namespace corvid
