/*
 * Serves a StoredFile as a copy whose changes stay in memory. A write first copies each 4 KiB page
 * it touches from the base into `pages`, then patches that copy. A read takes each page from its
 * copy when one exists, and from the base otherwise. `index` maps page numbers to slots and stays
 * sorted for binary search, while slots are numbered in order of first write, so `pages` only
 * grows at its end.
 */
#include "core/images/scratch_image.h"

#include <algorithm>

namespace corvid {

ScratchImage::ScratchImage(StoredFile& file)
    : base(file), baseBytes(file.size()), apparentBytes(baseBytes) {}

void ScratchImage::readBase(std::uint64_t offset, std::span<std::uint8_t> buf) {
    // Offsets past the base's end, and any tail a short base read leaves, become zeros, so a page
    // that reaches past the file reads as zero there.
    const std::size_t got = offset < baseBytes ? base.readAt(offset, buf) : 0;
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(got), buf.end(), std::uint8_t{0});
}

std::uint8_t* ScratchImage::findPage(std::uint64_t page) {
    const auto at =
        std::lower_bound(index.begin(), index.end(), std::make_pair(page, std::size_t{0}));
    if (at == index.end() || at->first != page) {
        return nullptr;
    }
    return pages.data() + at->second * kPageBytes;
}

std::size_t ScratchImage::pageAt(std::uint64_t page) {
    const auto at =
        std::lower_bound(index.begin(), index.end(), std::make_pair(page, std::size_t{0}));
    if (at != index.end() && at->first == page) {
        return at->second;
    }
    // A new page takes the next free slot, and inserting at `at` keeps `index` sorted: writing
    // page 7 and then page 2 gives slots 0 and 1, and an index of {(2,1),(7,0)}.
    const std::size_t slot = pages.size() / kPageBytes;
    index.insert(at, {page, slot});
    pages.resize(pages.size() + kPageBytes);
    readBase(page * kPageBytes, std::span(pages.data() + slot * kPageBytes, kPageBytes));
    return slot;
}

std::size_t ScratchImage::readAt(std::uint64_t offset, std::span<std::uint8_t> buf) {
    if (offset >= apparentBytes) {
        return 0;
    }
    const std::size_t total =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), apparentBytes - offset));
    for (std::size_t done = 0; done < total;) {
        const std::uint64_t at = offset + done;
        const std::uint64_t within = at % kPageBytes;
        // Each step stays inside one page: offset 4090 with 20 bytes takes 6 bytes from page 0,
        // then 14 from page 1.
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPageBytes - within, total - done));
        const std::span<std::uint8_t> out(buf.data() + done, part);
        if (const std::uint8_t* page = findPage(at / kPageBytes)) {
            std::copy_n(page + within, part, out.begin());
        } else {
            readBase(at, out);
        }
        done += part;
    }
    return total;
}

std::size_t ScratchImage::writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
    for (std::size_t done = 0; done < data.size();) {
        const std::uint64_t at = offset + done;
        const std::uint64_t within = at % kPageBytes;
        const std::size_t part = static_cast<std::size_t>(
            std::min<std::uint64_t>(kPageBytes - within, data.size() - done));
        const std::size_t slot = pageAt(at / kPageBytes);
        std::copy_n(data.data() + done, part, pages.data() + slot * kPageBytes + within);
        done += part;
    }
    // The size only grows, and only to the furthest byte written; a write inside the current size
    // leaves it as it is.
    apparentBytes = std::max(apparentBytes, offset + data.size());
    return data.size();
}

}  // namespace corvid
