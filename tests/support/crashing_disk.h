#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/images/history_folder.h"

namespace corvid::testing {

// What becomes of each write, resize, creation and removal not yet made durable when the
// disk loses its power.
enum class CrashFate : std::uint8_t {
    ApplyAll,  // every one reached the platter
    DropAll,   // none did
    Mixed,     // each one at random: applied, dropped, or (a write) torn
    TearAll,   // every write torn: some of its 16-byte sectors in, the rest not
};

// A disk in memory that counts its operations and loses its power at a chosen one, the way
// SQLite's crash tests do: what was flushed stays, the rest is applied, dropped or torn. The
// image is the file "image"; the history's files live in a folder of their own.
class CrashingDisk {
  public:
    // Counts from now; the operation numbered `at` and everything after it fail and change
    // nothing. No crash while `at` is empty.
    void crashAt(std::optional<std::uint64_t> at) { crashPoint = at; }
    std::uint64_t operations() const { return count; }
    bool crashed() const { return crashPoint && count >= *crashPoint; }

    // The disk as it is after the power came back: only what the fate lets through.
    CrashingDisk afterCrash(CrashFate fate, std::mt19937& random) const;

    // For a disk whose power never goes: writes and resizes take effect at once and nothing
    // is kept for a crash, so an operation costs no more than its copy (a fuzzer's runs).
    // No crash point may be set, nor afterCrash asked for, from then on.
    void keepNothingForACrash() { crashLog = false; }
    bool keepsForACrash() const { return crashLog; }

    std::unique_ptr<StoredFile> image();
    std::unique_ptr<HistoryFolder> historyFolder();
    std::vector<std::uint8_t> imageBytes() const;
    // Whether the image holds just `bytes`, compared in place.
    bool imageHolds(const std::vector<std::uint8_t>& bytes) const;
    void setImage(std::vector<std::uint8_t> bytes);

    // One operation: false once the power is gone.
    bool step() {
        if (crashed()) {
            return false;
        }
        ++count;
        return !crashed();
    }

    struct Op {
        enum class Kind : std::uint8_t { Write, Resize } kind = Kind::Write;
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> data;
    };
    struct File {
        // As after the last flush, and as the running program sees it.
        std::vector<std::uint8_t> durable;
        std::vector<std::uint8_t> live;
        std::vector<Op> pending;
        // Whether the name is there after a crash, and now.
        bool durableName = false;
        bool liveName = false;
    };
    std::map<std::string, File> files;
    bool folderMade = false;
    // Counts the times entries of `files` were erased or moved: an open file finds its entry
    // again after each (one added moves nothing).
    std::uint64_t moves() const { return moved; }
    void filesMoved() { ++moved; }

  private:
    std::optional<std::uint64_t> crashPoint;
    std::uint64_t count = 0;
    bool crashLog = true;
    std::uint64_t moved = 0;
};

// An image on the memory disk that takes nothing past `capBytes`, as a full disk takes nothing,
// and notes how far into the image anything was written or resized to.
class CappedImage final : public StoredFile {
  public:
    CappedImage(std::unique_ptr<StoredFile> base, std::uint64_t capBytes)
        : base(std::move(base)), cap(capBytes) {}

    std::uint64_t size() const override { return base->size(); }
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        return base->readAt(offset, buf);
    }
    std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (offset > cap || data.size() > cap - offset) {
            return 0;
        }
        farthest = std::max<std::uint64_t>(farthest, offset + data.size());
        return base->writeAt(offset, data);
    }
    bool resize(std::uint64_t bytes) override {
        if (bytes > cap) {
            return false;
        }
        farthest = std::max(farthest, bytes);
        return base->resize(bytes);
    }
    bool flush() override { return base->flush(); }

    // The end of the farthest write or resize the cap let through; the caller may reset it.
    std::uint64_t farthest = 0;

  private:
    std::unique_ptr<StoredFile> base;
    std::uint64_t cap = 0;
};

}  // namespace corvid::testing
