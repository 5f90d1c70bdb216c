/*
 * Tests DriveSlots, which holds up to 16 mounted disk images, together with its helpers. These
 * turn an image size into the highest track, shorten long file names for display and build the
 * message for a file that cannot be opened. Images are mounted either by path or as an in-memory
 * image with a history folder; each mounted slot sets its bit in loadedMask(). The in-memory tests
 * also cover track writes and reads through the slots, reverting to a history checkpoint, and
 * scratch mounts whose writes never reach the image.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/images/drive_slots.h"
#include "core/images/file_names.h"
#include "crashing_disk.h"
#include "system_facts.h"
#include "temp_image.h"

namespace corvid {
namespace {

using testing::TempDir;

TEST(SizeClassTest, BoundariesGiveTheGaugeMaximum) {
    const struct {
        std::uint64_t bytes;
        std::int32_t maxTrack;
    } rows[] = {{0, 34},        {199999, 34},    {200000, 76},    {499999, 76},
                {500000, 2047}, {77 * 4384, 76}, {35 * 2192, 34}, {5ull << 30, 2047}};
    for (const auto& row : rows) {
        EXPECT_EQ(maxTrackForSize(row.bytes), row.maxTrack) << row.bytes << " bytes";
    }
}

TEST(ShortenFileNameTest, KeepsUpTo78CodeUnits) {
    const std::u16string p78(78, u'a');
    // 78 code units is the longest name that comes back unchanged.
    EXPECT_EQ(ShortenFileName(p78), p78);

    std::u16string p79;
    for (int i = 0; i < 79; ++i) {
        p79.push_back(static_cast<char16_t>(u'A' + i % 26));
    }
    const std::u16string shown = ShortenFileName(p79);
    EXPECT_EQ(shown.size(), 75u);
    // 79 units are cut to the first 36, "..." and the last 36, which is 36 + 3 + 36 = 75 units.
    EXPECT_EQ(shown, p79.substr(0, 36) + u"..." + p79.substr(79 - 36));

    // Code units, not characters: 40 two-unit characters are 80 units long.
    std::u16string wide;
    for (int i = 0; i < 40; ++i) {
        wide += u"\U0001F4BE";
    }
    // 80 code units is over the 78 limit, so the result is 75 units long even though the name is
    // only 40 characters.
    EXPECT_EQ(ShortenFileName(wide).size(), 75u);
    EXPECT_EQ(ShortenFileName(u""), u"");
}

TEST(CannotOpenMessageTest, TrimsTheSystemText) {
    EXPECT_EQ(cannotOpenMessage("/x/a.dsk", "No such file or directory"),
              "Cannot open file \"/x/a.dsk\". No such file or directory");
    // The trailing period and CR LF of the system text are dropped; text without them is kept as
    // given.
    EXPECT_EQ(cannotOpenMessage("C:\\a.dsk", "The system cannot find the file specified.\r\n"),
              "Cannot open file \"C:\\a.dsk\". The system cannot find the file specified");
}

TEST(DriveSlotsTest, MountsOpensAndEmpties) {
    TempDir dir;
    const auto image = dir.makeImage("disk.dsk", 77 * 4384);
    DriveSlots slots;

    const MountResult result = slots.mount(MountRequest::byName(2, image));
    ASSERT_TRUE(result.mounted) << result.error;
    EXPECT_EQ(result.imageBytes, 77u * 4384u);
    EXPECT_EQ(result.maxTrack, 76);
    EXPECT_TRUE(slots.isLoaded(2));
    // Slot 2 sets bit 2, giving 0x0004; slot 15 below adds bit 15, giving 0x8004.
    EXPECT_EQ(slots.loadedMask(), 0x0004);

    ASSERT_TRUE(slots.mount(MountRequest::byName(15, image)).mounted)
        << "the same file in a second slot";
    EXPECT_EQ(slots.loadedMask(), 0x8004);

    std::array<std::uint8_t, 4> bytes{};
    // readAt returns the count of bytes read, here all 4, from offset 4384, the start of the
    // second track; the value is checked against the pattern byte makeImage wrote there.
    ASSERT_EQ(slots.image(15)->readAt(4384, bytes), 4u);
    EXPECT_EQ(bytes[0], testing::imageByte(4384));

    slots.unmount(2);
    EXPECT_FALSE(slots.isLoaded(2));
    EXPECT_EQ(slots.image(2), nullptr);
    EXPECT_EQ(slots.loadedMask(), 0x8000);
    slots.unmountAll();
    EXPECT_EQ(slots.loadedMask(), 0);

    // Indexes outside 0 to 15 are neither loaded nor have an image, and asking about them does not
    // fail.
    for (const int outside : {-1, 16, 255}) {
        EXPECT_FALSE(slots.isLoaded(outside)) << outside;
        EXPECT_EQ(slots.image(outside), nullptr) << outside;
    }
}

TEST(DriveSlotsTest, AFailedOpenCreatesNothingAndSaysWhy) {
    TempDir dir;
    DriveSlots slots;
    const auto missing = dir.path() / "missing.dsk";

    const MountResult result = slots.mount(MountRequest::byName(0, missing));
    EXPECT_FALSE(result.mounted);
    EXPECT_EQ(result.error,
              "Cannot open file \"" + missing.string() + "\". " + testing::missingFileText());
    // Mounting must not create the file as a side effect of opening it.
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a missing image is never created";
    EXPECT_FALSE(slots.isLoaded(0));

    // A directory path opens as no image, and the slot stays empty.
    const MountResult folder = slots.mount(MountRequest::byName(1, dir.path()));
    EXPECT_FALSE(folder.mounted) << "a folder is no image";
    EXPECT_FALSE(slots.isLoaded(1));
}

TEST(DriveSlotsTest, SizeIsTakenAsA64BitCount) {
    TempDir dir;
    const auto image = dir.makeImage("big.dsk", 0);
    std::filesystem::resize_file(image, (5ull << 30) + 17);  // sparse: takes no disk
    DriveSlots slots;
    const MountResult result = slots.mount(MountRequest::byName(0, image));
    ASSERT_TRUE(result.mounted) << result.error;
    // 5 × 2^30 + 17 = 5368709137 bytes, more than 32 bits can hold, is reported exactly and lands
    // in the 2047 band.
    EXPECT_EQ(result.imageBytes, (5ull << 30) + 17);
    EXPECT_EQ(result.maxTrack, 2047);
}

TEST(DriveSlotsTest, RemountingASlotClosesItsFile) {
    TempDir dir;
    const auto a = dir.makeImage("a.dsk", 300000);
    const auto b = dir.makeImage("b.dsk", 100);
    DriveSlots slots;
    // 300000 bytes gives a top track of 76; the 100-byte second image gives 34, and the slot now
    // reads the new file's size, so the first mount was replaced.
    ASSERT_TRUE(slots.mount(MountRequest::byName(0, a)).mounted);
    const MountResult second = slots.mount(MountRequest::byName(0, b));
    ASSERT_TRUE(second.mounted);
    EXPECT_EQ(second.maxTrack, 34);
    EXPECT_EQ(slots.image(0)->size(), 100u);
}

TEST(DriveSlotsTest, AnImageKeptInMemoryIsServedWithItsHistory) {
    testing::CrashingDisk disk;
    const std::vector<std::uint8_t> start(4 * 256, 0x5A);
    disk.setImage(start);
    DriveSlots slots;
    // History is turned on for these slots, with the default size limit.
    slots.setHistorySettings({true, kDefaultHistoryLimitBytes, false, [] { return 1; }});

    // Slot 16 is out of range and a null image is refused; neither attempt leaves slot 1 loaded.
    EXPECT_FALSE(slots
                     .mount(MountRequest::elsewhere(16, disk.image(), disk.historyFolder(),
                                                    "mem.dsk", false))
                     .mounted);
    EXPECT_FALSE(
        slots.mount(MountRequest::elsewhere(1, nullptr, disk.historyFolder(), "mem.dsk", false))
            .mounted);
    EXPECT_FALSE(slots.isLoaded(1));
    const MountResult result = slots.mount(
        MountRequest::elsewhere(1, disk.image(), disk.historyFolder(), "mem.dsk", false));
    ASSERT_TRUE(result.mounted) << result.error;
    EXPECT_EQ(result.imageBytes, start.size());
    EXPECT_EQ(result.historyNotice, "");
    EXPECT_EQ(slots.loadedMask(), 0x0002);
    EXPECT_EQ(slots.mountedPath(1), "mem.dsk");
    ASSERT_TRUE(slots.keepsHistory(1));
    // The newest checkpoint right after mounting; reverting to it later must bring back the
    // starting bytes.
    const std::uint64_t mounted = slots.history(1).checkpoints.back().id;

    const std::vector<std::uint8_t> track(256, 0xC3);
    ASSERT_TRUE(slots.writeTrack(1, 256, track).written);
    std::array<std::uint8_t, 2> read{};
    // The write covered bytes 256 to 511, so reading 2 bytes at 511 gets the last written byte
    // 0xC3 and then the untouched 0x5A at 512.
    ASSERT_EQ(slots.readTrack(1, 511, read), 2u);
    EXPECT_EQ(read[0], 0xC3);
    EXPECT_EQ(read[1], 0x5A);
    EXPECT_TRUE(disk.folderMade) << "the history went to the memory disk's folder";

    const HistoryOutcome reverted = slots.revert(1, mounted);
    ASSERT_TRUE(reverted.ok) << reverted.error;
    // After the revert the in-memory image itself is back to the starting bytes, not only the
    // slot's view of it.
    EXPECT_EQ(disk.imageBytes(), start);
    slots.unmount(1);
    EXPECT_FALSE(slots.isLoaded(1));
    EXPECT_EQ(slots.image(1), nullptr);
}

TEST(DriveSlotsTest, AnImageKeptInMemoryServesAsAScratchDiskWhenAsked) {
    testing::CrashingDisk disk;
    const std::vector<std::uint8_t> start(4 * 256, 0x5A);
    disk.setImage(start);
    DriveSlots slots;
    slots.setHistorySettings({true, kDefaultHistoryLimitBytes, false, [] { return 1; }});
    MountRequest request =
        MountRequest::elsewhere(2, disk.image(), disk.historyFolder(), "mem.dsk");
    // The scratch flag is set on the request before mounting; its writes are served from the slot
    // and never reach the image.
    request.scratch = true;

    const MountResult result = slots.mount(std::move(request));
    ASSERT_TRUE(result.mounted) << result.error;
    EXPECT_TRUE(result.scratch);
    EXPECT_TRUE(slots.isScratch(2));
    EXPECT_FALSE(slots.keepsHistory(2)) << "a scratch disk's writes go: nothing to undo";
    const std::vector<std::uint8_t> track(256, 0xC3);
    ASSERT_TRUE(slots.writeTrack(2, 0, track).written);
    std::array<std::uint8_t, 1> read{};
    ASSERT_EQ(slots.readTrack(2, 0, read), 1u);
    EXPECT_EQ(read[0], 0xC3) << "the drive serves what was written";
    slots.unmount(2);
    // Even after unmount the image holds its starting bytes, and no history folder was created.
    EXPECT_EQ(disk.imageBytes(), start) << "the image never changed";
    EXPECT_FALSE(disk.folderMade);
}

}  // namespace
}  // namespace corvid
