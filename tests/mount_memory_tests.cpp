/*
 * Tests how remembered drive mounts are saved and restored. One path is a text state file with one
 * line per drive, another is a named-settings store used by the window, and a third mounts the
 * remembered images into DriveSlots. formatStateFile and parseStateFile round-trip escaped paths,
 * while readStateFile and writeStateFile add disk access through a temporary file beside the
 * target. rememberedDrivesToWrite and readRememberedDrives map mounts to and from named settings.
 * mountRemembered and rememberSlots move between a list and loaded slots. Failures come back as
 * one message string, which is empty on success.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/images/remembered_mounts.h"
#include "core/session/mount_memory.h"
#include "system_facts.h"
#include "temp_image.h"

namespace corvid {
namespace {

using testing::missingFileText;
using testing::readWholeFile;
using testing::TempDir;

// The file's bytes are copied into a string, so whole files can be compared as text.
std::string textOf(const std::filesystem::path& path) {
    const auto bytes = readWholeFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Paths no simple format survives: blanks at either end, the escape character, line ends,
// the characters other formats use as separators, and UTF-8 beyond Latin-1.
const std::vector<RememberedMount> kOddPaths = {
    {0, false, "/home/me/disks/cpm22.dsk"},
    {1, true, " leading and trailing blanks "},
    {2, false, "C:\\Disks\\boot disk.dsk"},
    {3, true, "line\nfeed and\rreturn and \\n not an escape"},
    {7, false, "#not a comment|0|ro rw \"quoted\" \t tab"},
    {15, true, "Ümlaut/диск/💾.dsk"},
};

TEST(StateFileTest, RoundTripsOddPaths) {
    const std::string text = formatStateFile(kOddPaths);
    // An empty error string means the parse succeeded. The mounts then compare element by element:
    // drive, protected flag and path.
    const StateFileRead read = parseStateFile(text, "state");
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.mounts, kOddPaths);
}

TEST(StateFileTest, TheFormatIsOneReadableLinePerDrive) {
    const std::string text =
        formatStateFile({{0, false, "/disks/a b.dsk"}, {2, true, "C:\\x.dsk"}});
    // After the first comment line, each drive is written as its number, then rw for a false flag
    // or ro for a true one, then the path. Inside the path a backslash is doubled, and a blank
    // stays as it is.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "0 rw /disks/a b.dsk\n2 ro C:\\\\x.dsk\n");
    EXPECT_EQ(text.front(), '#') << "it starts with a comment saying what it is";
}

TEST(StateFileTest, HandWrittenFilesAreRead) {
    // CR LF line ends and blank lines are skipped. Only one blank separates rw from the path, so
    // the extra one stays in " two blanks". The last line may lack a newline.
    const StateFileRead read =
        parseStateFile("# mine\r\n\r\n1 ro /a.dsk\r\n\n3 rw  two blanks\n12 rw /last", "s");
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.mounts,
              (std::vector<RememberedMount>{
                  {1, true, "/a.dsk"}, {3, false, " two blanks"}, {12, false, "/last"}}));
}

// Each error quotes the name given to the parser and a line number counted from 1. A leading blank
// leaves the drive field empty, and a repeated drive is reported at its second line.
TEST(StateFileTest, ADamagedLineIsOneErrorNamingIt) {
    const struct {
        const char* text;
        const char* error;
    } rows[] = {
        {"0 rw /a\nx rw /b\n", "\"st\" line 2: \"x\" is not a drive number from 0 to 15"},
        {"16 rw /a", "\"st\" line 1: \"16\" is not a drive number from 0 to 15"},
        {"-1 rw /a", "\"st\" line 1: \"-1\" is not a drive number from 0 to 15"},
        {" 0 rw /a", "\"st\" line 1: \"\" is not a drive number from 0 to 15"},
        {"0 RW /a", "\"st\" line 1: expected rw or ro after the drive number"},
        {"0 rwx /a", "\"st\" line 1: expected rw or ro after the drive number"},
        {"0 rw", "\"st\" line 1: no path after rw"},
        {"0 ro ", "\"st\" line 1: no path after ro"},
        {"0", "\"st\" line 1: expected a drive number, rw or ro, and a path"},
        {"0 rw /a\\q", "\"st\" line 1: a backslash in the path must be followed by \\, n or r"},
        {"0 rw /a\\", "\"st\" line 1: a backslash in the path must be followed by \\, n or r"},
        {"# c\n1 rw /a\n1 ro /b", "\"st\" line 3: drive 1 is given twice"},
        // What the file holds reaches the terminal with no control character in it.
        {"\x1b]0;x\x07 rw /a", "\"st\" line 1: \"?]0;x?\" is not a drive number from 0 to 15"},
        {"\x01\x7f :", "\"st\" line 1: \"??\" is not a drive number from 0 to 15"},
    };
    // Any error leaves no mounts at all, even for good lines before the bad one, as the first row
    // shows.
    for (const auto& row : rows) {
        const StateFileRead read = parseStateFile(row.text, "st");
        EXPECT_EQ(read.error, row.error) << row.text;
        EXPECT_TRUE(read.mounts.empty()) << row.text << ": a damaged file mounts nothing";
    }
}

TEST(StateFileTest, MissingMeansNoMounts) {
    TempDir dir;
    // A state file that does not exist is not an error; it just means no drives.
    const StateFileRead read = readStateFile(dir.path() / "none.state");
    EXPECT_EQ(read.error, "");
    EXPECT_TRUE(read.mounts.empty());
}

TEST(StateFileTest, WritingReplacesTheWholeFile) {
    TempDir dir;
    const auto path = dir.path() / "drives state";
    ASSERT_EQ(writeStateFile(path, kOddPaths), "");
    EXPECT_EQ(readStateFile(path).mounts, kOddPaths);

    // A temporary file left by a run that died part way does not stand in the way.
    dir.makeFile("drives state.tmp", {'j', 'u', 'n', 'k'});
    const std::vector<RememberedMount> fewer = {{1, false, "/b.dsk"}};
    ASSERT_EQ(writeStateFile(path, fewer), "");
    EXPECT_EQ(readStateFile(path).mounts, fewer);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "drives state.tmp"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "nothing beside the state file";

    // Writing an empty list still writes a file, and that file reads back as an empty list.
    ASSERT_EQ(writeStateFile(path, {}), "");
    EXPECT_TRUE(readStateFile(path).mounts.empty()) << "no drives: an empty list, not no file";
}

TEST(StateFileTest, AFailedWriteLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir.path() / "s";
    ASSERT_EQ(writeStateFile(path, kOddPaths), "");
    const std::string before = textOf(path);
    // A folder where the temporary file goes: it can be neither removed nor created.
    std::filesystem::create_directories(dir.path() / "s.tmp" / "inside");

    const std::string error = writeStateFile(path, {});
    EXPECT_EQ(error, "cannot write \"" + (dir.path() / "s.tmp").string() + "\": it exists");
    EXPECT_EQ(textOf(path), before);
}

TEST(StateFileTest, ADamagedFileOnDiskNamesItself) {
    TempDir dir;
    const auto path = dir.makeFile("s", {'0', ' ', 'r', 'w', '\n'});
    EXPECT_EQ(readStateFile(path).error, "\"" + path.string() + "\" line 1: no path after rw");
    // rfind(prefix, 0) == 0 checks that the error starts with the prefix. Reading a folder instead
    // of a file fails that way.
    EXPECT_EQ(readStateFile(dir.path()).error.rfind("cannot read \"", 0), 0u)
        << "a folder is no state file: " << readStateFile(dir.path()).error;
}

TEST(WindowDriveSettingsTest, RoundTripThroughTheStore) {
    const std::vector<RememberedMount> mounts = {
        {0, true, "C:\\Disks\\boot|disk.dsk"}, {3, false, " x\n"}, {9, false, "/not shown"}};
    // The store's std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> store;
    for (const SettingWrite& w : rememberedDrivesToWrite(mounts)) {
        store[std::string(w.name)] = w.text;
    }
    // The 8 values are four drives times a path and a protected flag each. Drive 9 is beyond the
    // four, and unmounted drives get an empty path.
    EXPECT_EQ(store.size(), 8u) << "every drive's two values, the empty ones too";
    EXPECT_EQ(store["Drive1"], "");
    EXPECT_EQ(store["Drive0Protected"], "1");
    EXPECT_EQ(store["Drive3Protected"], "0");

    const auto read = readRememberedDrives([&](std::string_view name) {
        const auto it = store.find(name);
        // A missing name reads as a default StoredSetting, and a found one always reads as Text.
        return it == store.end() ? StoredSetting{}
                                 : StoredSetting{StoredSetting::Kind::Text, it->second};
    });
    // Drive 3's path " x\n" comes back unchanged, with its blank and its line end.
    EXPECT_EQ(read, (std::vector<RememberedMount>{mounts[0], mounts[1]}))
        << "drives beyond the window's four are not kept";
}

// A drive mounts only when its path is a non-empty Text value. It is protected only when its flag
// is the Text "1"; any other flag leaves it writable.
TEST(WindowDriveSettingsTest, OddValuesMountNothingOrStayWritable) {
    using Kind = StoredSetting::Kind;
    const struct {
        StoredSetting path;
        StoredSetting flag;
        bool mounted;
        bool writeProtected;
        const char* what;
    } rows[] = {
        {{}, {Kind::Text, "1"}, false, false, "no path"},
        {{Kind::Text, ""}, {Kind::Text, "1"}, false, false, "empty path"},
        {{Kind::OtherType, ""}, {}, false, false, "a path of another type"},
        {{Kind::Text, "/a"}, {}, true, false, "no flag"},
        {{Kind::Text, "/a"}, {Kind::Text, "yes"}, true, false, "a flag not 1"},
        {{Kind::Text, "/a"}, {Kind::OtherType, "1"}, true, false, "a flag of another type"},
        {{Kind::Text, "/a"}, {Kind::Text, "1"}, true, true, "protected"},
    };
    for (const auto& row : rows) {
        // Only drive 2 has settings here, so at most one mount can come back.
        const auto read = readRememberedDrives([&](std::string_view name) {
            return name == "Drive2"            ? row.path
                   : name == "Drive2Protected" ? row.flag
                                               : StoredSetting{};
        });
        ASSERT_EQ(read.size(), row.mounted ? 1u : 0u) << row.what;
        if (row.mounted) {
            EXPECT_EQ(read[0], (RememberedMount{2, row.writeProtected, "/a"})) << row.what;
        }
    }
}

TEST(MountRememberedTest, OneMessageForEveryImageThatCannotBeOpened) {
    TempDir dir;
    const auto good = dir.makeImage("good.dsk", 1000);
    const std::string goneA = (dir.path() / "gone a.dsk").string();
    const std::string goneB = (dir.path() / "gone b.dsk").string();
    DriveSlots slots;

    // Every entry is tried. Failures are gathered into one message with their count, and each
    // failure reads drive N "path" (reason), joined by "; ". Images that open stay mounted.
    const std::string message =
        mountRemembered({{0, false, goneA}, {1, true, good.string()}, {3, false, goneB}}, slots);
    const std::string missing = missingFileText();
    EXPECT_EQ(message, "Could not open 2 remembered images: drive 0 \"" + goneA + "\" (" + missing +
                           "); drive 3 \"" + goneB + "\" (" + missing + ")");
    EXPECT_TRUE(slots.isLoaded(1));
    EXPECT_TRUE(slots.isProtected(1)) << "the protection comes back with the image";
    // loadedMask has one bit per drive, so 0x0002 is drive 1 alone.
    EXPECT_EQ(slots.loadedMask(), 0x0002);

    // rememberSlots reads the loaded slots back into a list, up to kWindowDrives drives.
    EXPECT_EQ(rememberSlots(slots, kWindowDrives),
              (std::vector<RememberedMount>{{1, true, good.string()}}));
    slots.unmountAll();
    // All images opened gives an empty message. The next call shows the singular "image" for a
    // count of 1.
    EXPECT_EQ(mountRemembered({{2, false, good.string()}}, slots), "") << "all opened";
    EXPECT_EQ(mountRemembered({{0, false, goneA}}, slots),
              "Could not open 1 remembered image: drive 0 \"" + goneA + "\" (" + missing + ")");
}

TEST(MountRememberedTest, APathThatIsNotUtf8IsAnImageThatCannotBeOpened) {
    // A damaged state file's path: no file on Windows has such a name, and none is here.
    TempDir dir;
    const std::string path = dir.path().string() + "/\xff\xfe \xc3(.dsk";
    // The state file escapes only backslash, line feed and carriage return. Bytes that are not
    // UTF-8 therefore survive the round trip, and they fail only when the image is opened.
    const StateFileRead read = parseStateFile(formatStateFile({{0, false, path}}), "s");
    ASSERT_EQ(read.error, "");
    DriveSlots slots;

    const std::string message = mountRemembered(read.mounts, slots);
    EXPECT_EQ(message.rfind("Could not open 1 remembered image: drive 0 \"", 0), 0u) << message;
    EXPECT_FALSE(slots.isLoaded(0));
}

}  // namespace
}  // namespace corvid
