/*
 * Tests the blank-image code at three levels. parseGeometry turns a name or "TRACKSxLENGTH" text
 * into a Geometry, or into a one-line error. geometryNameForSize maps an exact byte count back to
 * a name. createBlankImage writes a file of 0xE5 bytes without overwriting anything and without
 * leaving a partial file behind. runNewImage wraps these with exit codes and prints a single line
 * to the out or err stream it is given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "app/commands/new_image.h"
#include "core/images/blank_image.h"
#include "system_facts.h"
#include "temp_image.h"

namespace corvid {
namespace {

using testing::missingFolderText;
using testing::readWholeFile;
using testing::TempDir;

// What a run printed on one stream.
std::string contentOf(std::FILE* stream) {
    // The run wrote to the temporary stream and left its position at the end, so reading starts
    // only after a rewind.
    std::rewind(stream);
    std::string text;
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// Each size is tracks times track length; for example, 77 × 4384 = 337568 and 35 × 2192 = 76720.
// The separator may be either "x" or "X".
TEST(GeometryTest, NamesAndTrackCountsByLength) {
    const struct {
        const char* text;
        Geometry geometry;
        std::uint64_t bytes;
    } rows[] = {
        {"8in", {77, 4384}, 337568},
        {"minidisk", {35, 2192}, 76720},
        {"hd8mb", {2048, 4384}, 8978432},
        {"77x4384", {77, 4384}, 337568},
        {"1x1", {1, 1}, 1},
        {"4096x8192", {4096, 8192}, 33554432},
        {"10X256", {10, 256}, 2560},
    };
    // ASSERT stops on the first bad parse, so the lines that dereference geometry never see an
    // empty optional.
    for (const auto& row : rows) {
        const GeometryParse parsed = parseGeometry(row.text);
        ASSERT_TRUE(parsed.geometry.has_value()) << row.text << ": " << parsed.error;
        EXPECT_EQ(*parsed.geometry, row.geometry) << row.text;
        EXPECT_EQ(parsed.geometry->bytes(), row.bytes) << row.text;
    }
}

// The limits shown are 1 to 4096 tracks and 1 to 8192 bytes per track, with digits only.
TEST(GeometryTest, AnythingElseIsOneLineOfError) {
    const struct {
        const char* text;
        const char* why;
    } rows[] = {
        {"", "empty"},
        {"8IN", "names are lower case"},
        {"8in ", "a trailing blank"},
        {"0x4384", "no tracks"},
        {"4097x256", "a track number beyond 12 bits"},
        {"77x0", "empty tracks"},
        {"77x8193", "longer than any request"},
        {"-1x256", "negative"},
        {"+5x256", "a sign"},
        {"77x", "no length"},
        {"x4384", "no count"},
        {"77x43x84", "two separators"},
        {"99999999999x1", "beyond 32 bits"},
        {"77*4384", "another separator"},
    };
    for (const auto& row : rows) {
        const GeometryParse parsed = parseGeometry(row.text);
        EXPECT_FALSE(parsed.geometry.has_value()) << row.why;
        // Each failure must fit on one line and quote the exact text given, so the caller can
        // print it as it stands.
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << row.why;
        EXPECT_NE(parsed.error.find(std::string("\"") + row.text + "\""), std::string::npos)
            << row.why << ": the error names what was given: " << parsed.error;
    }
}

// Only a byte count that exactly matches a named geometry gives a name. One byte more or less, a
// double size, or the largest custom size all give an empty name.
TEST(GeometryTest, SizesNameTheirGeometry) {
    const struct {
        std::uint64_t bytes;
        std::string_view name;
    } rows[] = {
        {337568, "8in"}, {76720, "minidisk"}, {8978432, "hd8mb"}, {0, ""},
        {337567, ""},    {337569, ""},        {76720 * 2, ""},    {4096ull * 8192, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(geometryNameForSize(row.bytes), row.name) << row.bytes << " bytes";
    }
}

TEST(BlankImageTest, EachGeometryIsFilledWithE5) {
    TempDir dir;
    // "3x100" shows that custom geometries are filled the same way as the named ones.
    for (const char* name : {"8in", "minidisk", "hd8mb", "3x100"}) {
        const Geometry g = *parseGeometry(name).geometry;
        const auto path = dir.path() / (std::string(name) + ".dsk");
        const BlankImageResult made = createBlankImage(path, g);
        ASSERT_TRUE(made.created) << name << ": " << made.error;
        const auto bytes = readWholeFile(path);
        EXPECT_EQ(bytes.size(), g.bytes()) << name;
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0xE5; }))
            << name;
    }
}

TEST(BlankImageTest, AnExistingFileIsRefusedAndLeftAlone) {
    TempDir dir;
    // The three bytes let the test prove that the file was neither truncated nor rewritten.
    const auto path = dir.makeFile("x.dsk", {1, 2, 3});
    const BlankImageResult made = createBlankImage(path, {77, 4384});
    EXPECT_FALSE(made.created);
    EXPECT_EQ(made.error, "cannot create \"" + path.string() + "\": it exists");
    EXPECT_EQ(readWholeFile(path), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(BlankImageTest, AFailedWriteLeavesNoFileBehind) {
    TempDir dir;
    const auto path = dir.path() / "big.dsk";
    // It is declared outside the block so that the result survives after the WriteLimit is
    // destroyed and the limit is lifted.
    BlankImageResult made;
    {
        // The file stops growing part way through the 8-inch disk. A limit on one file needs
        // a file-size limit for the process; a locked range needs the file to exist already.
        testing::WriteLimit limit(path, 100000);
        if (!limit.active()) {
            GTEST_SKIP() << "no write limit for a file still to be made: " << limit.failure();
        }
        // 100000 bytes is less than the 337568 bytes that this geometry needs, so the write fails
        // part way through.
        made = createBlankImage(path, {77, 4384});
    }

    EXPECT_FALSE(made.created);
    // The message ends with the system's text for writing past the file-size limit.
    EXPECT_EQ(made.error, "cannot write \"" + path.string() + "\": File too large");
    // After the failed write the partial file must be removed, so nothing exists at the path.
    EXPECT_FALSE(std::filesystem::exists(path)) << "no half-written image is left";
}

// 9000 bytes per track is beyond the 8192 limit, and 0 tracks is below 1; neither case may create
// a file.
TEST(BlankImageTest, AGeometryOutOfRangeCreatesNothing) {
    TempDir dir;
    const auto path = dir.path() / "x.dsk";
    EXPECT_FALSE(createBlankImage(path, {10, 9000}).created);
    EXPECT_FALSE(createBlankImage(path, {0, 256}).created);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Exit 0 means created, 1 means the file could not be created, and 2 means the geometry was
// rejected. The rows run in order and share the path `made`, so the second row finds the file that
// the first row created.
TEST(RunNewImageTest, ExitCodesAndTheOneLine) {
    TempDir dir;
    const std::string made = (dir.path() / "new disk.dsk").string();
    const std::string missingFolder = (dir.path() / "no" / "x.dsk").string();
    const struct {
        std::string file;
        const char* geometry;
        int exitCode;
        std::string out;
        std::string errStart;
    } rows[] = {
        {made, "8in", 0, "created " + made + ": 77 tracks of 4384 bytes (337568 bytes)\n", ""},
        {made, "8in", 1, "", "corvid-server: cannot create \"" + made + "\": it exists\n"},
        {made, "9in", 2, "", "corvid-server: unknown geometry \"9in\""},
        {missingFolder, "minidisk", 1, "",
         "corvid-server: cannot create \"" + missingFolder + "\": " + missingFolderText() + "\n"},
    };
    for (const auto& row : rows) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_TRUE(out != nullptr && err != nullptr);
        // Each row gets fresh temporary streams, so no row reads text left behind by another.
        EXPECT_EQ(runNewImage(row.file, row.geometry, out, err), row.exitCode) << row.geometry;
        EXPECT_EQ(contentOf(out), row.out) << row.geometry;
        const std::string errText = contentOf(err);
        // Only the start of the error text is fixed, because the bad-geometry message goes on
        // after the quoted name.
        EXPECT_EQ(errText.substr(0, row.errStart.size()), row.errStart) << row.geometry;
        // An empty expected error means nothing may be printed on err; otherwise exactly one
        // newline is allowed.
        EXPECT_EQ(std::count(errText.begin(), errText.end(), '\n'), row.errStart.empty() ? 0 : 1)
            << row.geometry << ": one line at most";
        std::fclose(out);
        std::fclose(err);
    }
    // The refusal in the second row left the first row's image whole.
    EXPECT_EQ(std::filesystem::file_size(made), 337568u);
}

}  // namespace
}  // namespace corvid
