// Puts a crafted set of files in an image's history folder (on a disk in memory) and has the
// history read, open and revert through them, checking what a file from disk must never do:
// - nothing read beyond its bounds, no allocation beyond the fuzzer's limit, never an abort
//   (AddressSanitizer and libFuzzer's -malloc_limit_mb watch those);
// - reading the history changes nothing on the disk;
// - a revert writes the image only below the larger of its size before and the checkpoint's
//   size, leaves it at the checkpoint's size, and can itself be undone byte for byte.
//
// Input: a byte for the image (its size in 256-byte units, 0-63, and bit 6: no history folder
// at all), then files, each a name byte, a 16-bit little-endian length and that many bytes.
// Name bytes 0-31 are segments 0000000000.seg to 0000000031.seg (of id = the byte), 32 is
// "closed", 33 a file of a name no run writes, 34 a segment name with a number too long,
// 35 "lock" and the rest segments of large ids.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/images/image_history.h"
#include "crashing_disk.h"

namespace {

using namespace corvid;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "history fuzz: %s\n", what);
    std::abort();
}

// Past this the image's disk is full: a crafted checkpoint may claim any size up to the
// history's bound, and the fuzzer keeps its memory.
constexpr std::uint64_t kImageCapBytes = 1u << 20;

std::string nameFor(std::uint8_t selector) {
    char name[32] = {};
    if (selector < 32) {
        std::snprintf(name, sizeof name, "%010u.seg", static_cast<unsigned>(selector));
    } else if (selector == 32) {
        return "closed";
    } else if (selector == 33) {
        return "notes.txt";
    } else if (selector == 34) {
        return "000000000000000000000001.seg";
    } else if (selector == 35) {
        return "lock";
    } else {
        std::snprintf(name, sizeof name, "%010llu.seg",
                      static_cast<unsigned long long>(selector) * 0x0123456789ull);
    }
    return name;
}

std::int64_t fixedNow() {
    return 1'800'000'000'000;
}

using Snapshot = std::map<std::string, testing::CrashingDisk::File>;

bool sameFiles(const Snapshot& a, const Snapshot& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || ia->second.live != ib->second.live ||
            ia->second.liveName != ib->second.liveName) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16:max_malloc_fill_size=0:malloc_context_size=8";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    testing::CrashingDisk disk;
    Bytes start(static_cast<std::size_t>(data[0] & 0x3F) * 256);
    for (std::size_t b = 0; b < start.size(); ++b) {
        start[b] = static_cast<std::uint8_t>(b * 7 + 1);
    }
    disk.setImage(start);
    disk.folderMade = (data[0] & 0x40) == 0;
    for (std::size_t at = 1; at + 3 <= size;) {
        const std::string name = nameFor(data[at]);
        const std::size_t length =
            std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        testing::CrashingDisk::File& file = disk.files[name];
        file.live.assign(data + at + 3, data + at + 3 + length);
        file.durable = file.live;
        file.liveName = file.durableName = true;
        at += 3 + length;
    }

    testing::CappedImage image(disk.image(), kImageCapBytes);
    std::string error;
    {
        const Snapshot before = disk.files;
        std::unique_ptr<HistoryFolder> folder = disk.historyFolder();
        ImageHistory::read(*folder, &image, error);
        if (!sameFiles(before, disk.files) || image.farthest != 0) {
            fail("reading a history changed the disk");
        }
    }

    const HistorySettings settings{true, kDefaultHistoryLimitBytes, false, fixedNow};
    std::string notice;
    error.clear();
    std::unique_ptr<ImageHistory> history =
        ImageHistory::open(disk.historyFolder(), image, settings, error, notice);
    if (!history) {
        if (error.empty()) {
            fail("a history refused without a reason");
        }
        return 0;
    }
    const std::vector<Checkpoint> listed = history->checkpoints();
    // A few reverts are enough to reach every path; each costs a pass over the history.
    const std::size_t reverts = std::min<std::size_t>(listed.size(), 4);
    for (std::size_t i = 0; i < reverts; ++i) {
        const Checkpoint& target = listed[listed.size() - 1 - i * (listed.size() - 1) / 3];
        const std::vector<Checkpoint> now = history->checkpoints();
        if (now.empty()) {
            break;
        }
        const std::uint64_t newest = now.back().id;
        const Bytes before = disk.imageBytes();
        image.farthest = 0;
        error.clear();
        const std::optional<std::uint64_t> made = history->revert(image, target.id, error);
        if (image.farthest > std::max<std::uint64_t>(before.size(), target.imageBytes)) {
            fail("a revert wrote past the image and the checkpoint's size");
        }
        if (!made) {
            if (error.empty()) {
                fail("a revert failed without a reason");
            }
            continue;
        }
        if (image.size() != target.imageBytes) {
            fail("a revert left the image at another size than the checkpoint's");
        }
        // The state the revert left is a checkpoint: going back to it undoes the revert.
        if (*made != newest &&
            (!history->revert(image, newest, error) || disk.imageBytes() != before)) {
            fail("a revert cannot be undone");
        }
    }
    history->close(image);
    return 0;
}
