/*
 * Builds blank disk images and translates between geometry names, track shapes and file sizes.
 * parseGeometry turns a name or a TRACKSxLENGTH pair into a Geometry, and geometryNameForSize maps
 * a byte count back to a name through the same table. createBlankImage checks the geometry's
 * bounds, creates the file and has fillBlankImage write every track and flush. If any write or the
 * flush fails, it deletes the file, so a partly written image is not left behind.
 */
#include "core/images/blank_image.h"

#include <array>
#include <charconv>
#include <span>
#include <system_error>

#include "core/images/image_file.h"

namespace corvid {

namespace {

// Parsing and size lookup both scan this table, so one new entry is accepted by name and
// recognised by size.
struct NamedGeometry {
    std::string_view name;
    Geometry geometry;
};

// The sizes are 337568, 76720 and 8978432 bytes. Because they differ, the first size match in
// geometryNameForSize is the only one.
constexpr std::array<NamedGeometry, 3> kNamedGeometries{{
    {"8in", {77, 4384}},
    {"minidisk", {35, 2192}},
    {"hd8mb", {2048, 4384}},
}};

// A decimal count within [1, most]; no sign, no blanks, no leading "+".
std::optional<std::int32_t> countIn(std::string_view digits, std::int32_t most) {
    std::int32_t value = 0;
    const char* end = digits.data() + digits.size();
    // from_chars stops at the first non-digit and reports overflow as an error code, so a huge
    // count is rejected rather than wrapped.
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    // "77a" fails on stop != end, "-5" and "0" fail on value < 1, and "4097" fails against a most
    // of 4096. "035" passes as 35.
    if (digits.empty() || ec != std::errc() || stop != end || value < 1 || value > most) {
        return std::nullopt;
    }
    return value;
}

std::string utf8Of(const std::filesystem::path& path) {
    // The char8_t bytes are copied as they are into a plain string, for use in messages.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

GeometryParse parseGeometry(std::string_view text) {
    GeometryParse result;
    for (const NamedGeometry& named : kNamedGeometries) {
        if (text == named.name) {
            result.geometry = named.geometry;
            return result;
        }
    }
    // "77x4384" splits into "77" and "4384". "77x" leaves an empty length, and countIn refuses
    // that. Names are matched case-sensitively before this point, so "8IN" ends up here.
    const std::size_t x = text.find_first_of("xX");
    if (x != std::string_view::npos) {
        const auto tracks = countIn(text.substr(0, x), kMaxImageTracks);
        const auto length = countIn(text.substr(x + 1), kMaxImageTrackLen);
        if (tracks && length) {
            result.geometry = Geometry{*tracks, *length};
            return result;
        }
    }
    // Reached for an unknown name and for a malformed or out-of-range pair alike; geometry stays
    // empty.
    result.error = "unknown geometry \"" + std::string(text) +
                   "\": use 8in, minidisk, hd8mb or TRACKSxLENGTH (1-4096 tracks of 1-8192 "
                   "bytes)";
    return result;
}

// Only an exact size matches: 76720 gives "minidisk", and 76721 gives an empty view.
std::string_view geometryNameForSize(std::uint64_t imageBytes) {
    for (const NamedGeometry& named : kNamedGeometries) {
        if (named.geometry.bytes() == imageBytes) {
            return named.name;
        }
    }
    return {};
}

bool fillBlankImage(ImageFile& file, const Geometry& geometry, std::string& systemText) {
    // One track at a time from one fixed buffer: even the largest image needs no more.
    static constexpr std::array<std::uint8_t, kMaxImageTrackLen> kBlankTrack = [] {
        std::array<std::uint8_t, kMaxImageTrackLen> track{};
        track.fill(kBlankFill);
        return track;
    }();
    // Only the first trackLen bytes are used. This function does not check trackLen itself;
    // createBlankImage bounds it to [1, kMaxImageTrackLen] before calling.
    const std::span<const std::uint8_t> track(kBlankTrack.data(),
                                              static_cast<std::size_t>(geometry.trackLen));
    bool written = true;
    for (std::int32_t t = 0; written && t < geometry.tracks; ++t) {
        // Tracks go at t * trackLen: for 35×2192, that is 0, 2192, … up to 74528. The loop stops
        // at the first short write.
        written = file.writeAt(std::uint64_t(t) * track.size(), track) == track.size();
    }
    // The flush is skipped once a write has failed.
    written = written && file.flush();
    if (!written) {
        // Read at once: errno (or GetLastError) still says why, for the caller to ask too.
        systemText = lastSystemErrorText();
    }
    return written;
}

BlankImageResult createBlankImage(const std::filesystem::path& path, const Geometry& geometry) {
    BlankImageResult result;
    // The check runs before anything is created, so a bad geometry leaves no file behind.
    if (geometry.tracks < 1 || geometry.tracks > kMaxImageTracks || geometry.trackLen < 1 ||
        geometry.trackLen > kMaxImageTrackLen) {
        result.error = "cannot create \"" + utf8Of(path) +
                       "\": " + std::to_string(geometry.tracks) + " tracks of " +
                       std::to_string(geometry.trackLen) + " bytes is no disk we can serve";
        return result;
    }
    std::string systemText;
    ImageFile file = ImageFile::createNew(path, systemText);
    if (!file.isOpen()) {
        result.error = "cannot create \"" + utf8Of(path) + "\": " + systemText;
        return result;
    }
    if (!fillBlankImage(file, geometry, systemText)) {
        result.error = "cannot write \"" + utf8Of(path) + "\": " + systemText;
        // The file is closed before removal because some systems will not delete a file that is
        // still open.
        file.close();
        // The image is whole or it is not there: a short one would pass for a real disk.
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing, so the write error stays
        // the one reported.
        std::filesystem::remove(path, ignored);
        return result;
    }
    file.close();
    result.created = true;
    return result;
}

}  // namespace corvid
