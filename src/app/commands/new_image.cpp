/*
 * Makes a blank image file from a geometry given as text, and reports the result in one line. The
 * geometry is parsed first, and a parse failure returns 2 before any file is touched. A failure to
 * create the file returns 1. On success the line gives the track count, the track length and the
 * total size from Geometry::bytes(). The two-argument overload writes to stdout and stderr.
 */
#include "app/commands/new_image.h"

#include <filesystem>
#include <string_view>

#include "core/images/blank_image.h"

namespace corvid {

namespace {

std::filesystem::path pathOfUtf8(std::string_view text) {
    // Builds the path from the UTF-8 bytes through a u8string, so non-ASCII names are not read in
    // the system's narrow encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

int runNewImage(const std::string& file, const std::string& geometry, std::FILE* out,
                std::FILE* err) {
    const GeometryParse parsed = parseGeometry(geometry);
    if (!parsed.geometry) {
        std::fprintf(err, "corvid-server: %s\n", parsed.error.c_str());
        return 2;
    }
    const Geometry g = *parsed.geometry;
    const BlankImageResult made = createBlankImage(pathOfUtf8(file), g);
    if (!made.created) {
        std::fprintf(err, "corvid-server: %s\n", made.error.c_str());
        return 1;
    }
    std::fprintf(out, "created %s: %d tracks of %d bytes (%llu bytes)\n", file.c_str(), g.tracks,
                 g.trackLen, static_cast<unsigned long long>(g.bytes()));
    return 0;
}

int runNewImage(const std::string& file, const std::string& geometry) {
    return runNewImage(file, geometry, stdout, stderr);
}

}  // namespace corvid
