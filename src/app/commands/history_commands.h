#pragma once

// What the command line and the windows do with the history of an image that is not mounted:
// list its checkpoints, revert the file itself, and describe a checkpoint in a line.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/images/image_history.h"

namespace corvid {

// The history of an image that is not mounted: its checkpoints, and a revert of the file
// itself. Each answers with the reason when it cannot.
struct HistoryListing {
    std::vector<Checkpoint> checkpoints;
    std::string error;
};
HistoryListing listImageHistory(const std::filesystem::path& image);
struct RevertResult {
    bool reverted = false;
    std::uint64_t checkpoint = 0;
    std::string error;
};
RevertResult revertImage(const std::filesystem::path& image, std::uint64_t checkpoint,
                         const HistorySettings& settings);

// --history IMAGE: the checkpoints, one line each, on `out`; the exit code (1 when the image
// or its history cannot be read).
int runListHistory(const std::string& image, std::FILE* out, std::FILE* err);
// --revert IMAGE --to K: the exit code (1 when it cannot be done, with one line on `err`).
int runRevertImage(const std::string& image, std::uint64_t checkpoint, bool sync, std::FILE* out,
                   std::FILE* err);

// A checkpoint's time as the listing shows it, in local time: "2026-12-15 12:30:38".
std::string checkpointTimeText(std::int64_t unixMs);
// Lines for a listing: "  7  2026-12-15 12:30:38  quiet  3 tracks written: 5 (2x), 6, 9".
std::string describeCheckpoint(const Checkpoint& checkpoint);

}  // namespace corvid
