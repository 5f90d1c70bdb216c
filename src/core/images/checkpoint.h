#pragma once

// A checkpoint of an image's history as its records store it and its readers list it.

#include <cstdint>
#include <vector>

namespace corvid {

// Why a checkpoint was taken.
enum class CheckpointReason : std::uint8_t {
    Mounted = 1,       // the image was mounted
    Quiet = 2,         // the line went quiet after writes
    Requested = 3,     // the operator asked
    BeforeRevert = 4,  // the state a revert left, so the revert can be undone
    Reverted = 5,      // the state a revert made
};

// How often a stretch of the image (a track, or a block) was written.
struct TrackWrites {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t writes = 0;
};

struct Checkpoint {
    std::uint64_t id = 0;
    // Wall-clock time it was taken, in milliseconds since 1970 (UTC).
    std::int64_t unixMs = 0;
    CheckpointReason reason = CheckpointReason::Mounted;
    std::uint64_t imageBytes = 0;
    // For a revert: the checkpoint it went back to; otherwise 0.
    std::uint64_t revertedTo = 0;
    // What was written after it, up to the next checkpoint, in image order.
    std::vector<TrackWrites> writes;
    // False when the run that wrote them ended without closing the history (a crash, a kill):
    // every stretch listed was written, at least the number of times shown.
    bool countsExact = true;
};

}  // namespace corvid
