#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/images/image_file.h"

namespace corvid {

// An image served as a scratch disk: reads and writes as usual, but what is written stays in
// memory over the file, which never changes, and is gone with this object. Memory grows by
// whole 4 KiB pages as new stretches are written, never per request once a page is there.
class ScratchImage final : public StoredFile {
  public:
    explicit ScratchImage(StoredFile& base);

    std::uint64_t size() const override { return apparentBytes; }
    // Reads as the file would after the writes: bytes never written and past the file's end
    // read as zeros, as a file grown by a write reads.
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    // A scratch disk is not cut or grown but by its writes.
    bool resize(std::uint64_t) override { return false; }
    // Nothing goes to storage.
    bool flush() override { return true; }

  private:
    static constexpr std::uint64_t kPageBytes = 4096;
    // The page's place in `pages`, made from the file when missing.
    std::size_t pageAt(std::uint64_t page);
    std::uint8_t* findPage(std::uint64_t page);
    void readBase(std::uint64_t offset, std::span<std::uint8_t> buf);

    StoredFile& base;
    std::uint64_t baseBytes = 0;
    std::uint64_t apparentBytes = 0;
    // (page number, slot), sorted by page.
    std::vector<std::pair<std::uint64_t, std::size_t>> index;
    std::vector<std::uint8_t> pages;
};

}  // namespace corvid
