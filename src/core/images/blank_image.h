#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/images/image_file.h"

namespace corvid {

// The shape of a disk image: tracks of one length, one after another.
struct Geometry {
    std::int32_t tracks = 0;
    std::int32_t trackLen = 0;

    std::uint64_t bytes() const { return std::uint64_t(tracks) * std::uint64_t(trackLen); }
    bool operator==(const Geometry&) const = default;
};

// Track numbers travel in 12 bits, so a 4097th track could never be read; no request asks
// for a track longer than 8192 bytes.
inline constexpr std::int32_t kMaxImageTracks = 4096;
inline constexpr std::int32_t kMaxImageTrackLen = 8192;

// What an unwritten disk holds: CP/M reads a track of these as an empty directory.
inline constexpr std::uint8_t kBlankFill = 0xE5;

struct GeometryParse {
    std::optional<Geometry> geometry;
    // One line saying what is wrong when there is no geometry.
    std::string error;
};

// "8in" (77 tracks of 4384 bytes), "minidisk" (35 of 2192), "hd8mb" (2048 of 4384), or
// "TRACKSxLENGTH" with 1 to 4096 tracks of 1 to 8192 bytes, in decimal.
GeometryParse parseGeometry(std::string_view text);

// The name of the geometry a file of this size has: "8in", "minidisk", "hd8mb", or empty
// when it matches none of them.
std::string_view geometryNameForSize(std::uint64_t imageBytes);

struct BlankImageResult {
    bool created = false;
    // One line naming the file when not created.
    std::string error;
};

// Writes a whole blank image of the geometry into an open, empty file and flushes it; false
// with the system's text when it cannot.
bool fillBlankImage(ImageFile& file, const Geometry& geometry, std::string& systemText);

// Creates a new image filled with kBlankFill, never replacing a file that exists. A failure
// part way removes what was written.
BlankImageResult createBlankImage(const std::filesystem::path& path, const Geometry& geometry);

}  // namespace corvid
