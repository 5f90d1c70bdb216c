/*
 * Checks that a write-protected drive slot refuses WRIT requests with status 1 and starts no data
 * phase, while READ requests on it are still served. Protection can be switched on and off while
 * an image is mounted, ends when the slot is unmounted, and is forced when the image file can only
 * be read. The ServerTest fixture drives the server: requestTrack queues a request on the fake
 * port, a tick runs the server, port.writes() collects the replies and events.trace holds the log
 * lines. The remaining tests check, without a server, which system error codes count as refusals
 * of writing and the text logged for a refused write.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winerror.h>
#else
#include <cerrno>
#endif

#include "app/console/console_events.h"
#include "server_fixture.h"
#include "system_facts.h"

namespace corvid {
namespace {

using testing::ReadOnlyFile;
using testing::readWholeFile;
using testing::ServerTest;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Builds the exact reply bytes to compare with port.writes(): a packet made from the given letters
// and status, with 0 as the third field, copied out of p.bytes into a vector.
Bytes reply(const char* letters, std::uint16_t status) {
    const CommandPacket p = CommandPacket::make(letters, status, 0);
    return {p.bytes.begin(), p.bytes.end()};
}

class DriveProtectionTest : public ServerTest {};

TEST_F(DriveProtectionTest, AProtectedDriveRefusesWritesAndStillServesReads) {
    // 77 tracks of 4384 bytes, so track 3 lies wholly inside the image. The third argument of
    // byName asks for protection, and the mount result reports it.
    const auto path = dir.makeImage("disk.dsk", 77 * 4384);
    ASSERT_TRUE(server.driveFiles.mount(MountRequest::byName(1, path, true)).writeProtected);
    // The image bytes from before the request: they prove the refused write changed nothing, and
    // the expected READ block is cut from them.
    const Bytes before = readWholeFile(path);

    // Only one poller tick is run, so the refusal has to be answered within that tick and not
    // after any wait for a block.
    requestTrack("WRIT", 1, 3, 4384);
    server.poller.tick();
    EXPECT_EQ(port.writes(), std::vector<Bytes>{reply("WRIT", 1)})
        << "refused with the status that means no block follows";
    EXPECT_FALSE(server.poller.waitingForBlock()) << "no data phase waited for";
    // The fake clock has not moved, which confirms that the server did not wait for a data phase.
    EXPECT_EQ(clock.now(), 0ms);
    EXPECT_EQ(readWholeFile(path), before) << "the image is byte for byte as it was";
    // Only the last two trace lines are taken: the refusal reason is logged first, then the reply.
    const std::vector<std::string> trace(events.trace.end() - 2, events.trace.end());
    EXPECT_EQ(trace, (std::vector<std::string>{"write-protected drive 1", "reply WRIT 1"}));
    EXPECT_EQ(server.indicators.lamp(headLamp(1)), LampColour::Red)
        << "the drive is loaded: the request shows on its lamps";

    port.clearWrites();
    requestTrack("READ", 1, 3, 4384);
    tick();
    ASSERT_EQ(port.writes().size(), 1u);
    // Track 3 covers bytes 3 × 4384 = 13152 up to 4 × 4384 = 17536 of the image, framed by block()
    // as the server sends it.
    EXPECT_EQ(port.writes()[0], block(Bytes(before.begin() + 3 * 4384, before.begin() + 4 * 4384)));
}

TEST_F(DriveProtectionTest, ProtectionChangesWhileMountedAndEndsWithTheMount) {
    // 8192 bytes, so a write of track 0 with length 256 fits inside the image.
    const auto path = dir.makeImage("disk.dsk", 8192);
    DriveSlots& slots = server.driveFiles;
    ASSERT_TRUE(slots.mount(MountRequest::byName(0, path)).mounted);
    EXPECT_FALSE(slots.isProtected(0)) << "mounted writable by default";

    // setProtected reports success for a mounted slot, and the protection takes effect at once on
    // the next request.
    EXPECT_TRUE(slots.setProtected(0, true));
    EXPECT_TRUE(slots.isProtected(0));
    requestTrack("WRIT", 0, 0, 256);
    tick();
    EXPECT_EQ(port.writes(), std::vector<Bytes>{reply("WRIT", 1)});

    EXPECT_TRUE(slots.setProtected(0, false));
    port.clearWrites();
    const Bytes data(256, 0x42);
    requestTrack("WRIT", 0, 0, 256);
    // The block is scheduled to arrive 1 ms after the request, so the accepted write finds its
    // data phase and finishes within tick().
    port.arriveAfter(1ms, block(data));
    tick();
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 0), reply("WSTA", 0)}))
        << "writes are taken again once the protection is lifted";
    // Byte 255 is the last byte of track 0 at length 256, so the whole block reached the file.
    EXPECT_EQ(readWholeFile(path)[255], 0x42);

    // Protection is set just before the unmount, so the remount below shows that the unmount
    // cleared it and the mount did not carry it over.
    slots.setProtected(0, true);
    slots.unmount(0);
    EXPECT_FALSE(slots.isProtected(0));
    ASSERT_TRUE(slots.mount(MountRequest::byName(0, path)).mounted);
    EXPECT_FALSE(slots.isProtected(0)) << "an unmount clears the protection";

    // setProtected refuses empty and out-of-range slots alike, and isProtected is false for them,
    // including a negative index.
    EXPECT_FALSE(slots.setProtected(2, true)) << "an empty slot has nothing to protect";
    EXPECT_FALSE(slots.isProtected(2));
    EXPECT_FALSE(slots.setProtected(16, true)) << "no slot 16";
    EXPECT_FALSE(slots.isProtected(-1));
}

// Slot 2 has nothing mounted. The reply is the same status 1 that protection gives, so only the
// trace tells the two cases apart, and here no line may call it write-protected.
TEST_F(DriveProtectionTest, ARefusedWriteToAnEmptySlotIsNotCalledProtected) {
    requestTrack("WRIT", 2, 0, 128);
    tick();
    EXPECT_EQ(port.writes(), std::vector<Bytes>{reply("WRIT", 1)});
    EXPECT_EQ(events.trace.back(), "reply WRIT 1");
    for (const std::string& line : events.trace) {
        EXPECT_EQ(line.find("write-protected"), std::string::npos) << line;
    }
}

TEST_F(DriveProtectionTest, AFileThatCanOnlyBeReadMountsProtected) {
    // 35 tracks of 2192 bytes, which is 76720 bytes in all.
    const auto path = dir.makeImage("ro.dsk", 35 * 2192);
    const Bytes before = readWholeFile(path);
    const ReadOnlyFile readOnly(path);
    // When ReadOnlyFile reports that it was not applied on this system, the test is skipped with
    // its reason rather than failing.
    if (!readOnly.applied) {
        GTEST_SKIP() << readOnly.why;
    }

    // No protection is asked for: the protection has to come from the file itself.
    const MountResult result = server.driveFiles.mount(MountRequest::byName(0, path));
    ASSERT_TRUE(result.mounted) << result.error;
    EXPECT_TRUE(result.readOnly);
    EXPECT_TRUE(result.writeProtected);
    EXPECT_EQ(result.notice, "opened read-only: write-protected");
    EXPECT_EQ(result.imageBytes, 35u * 2192u);
    // Once the file could only be opened for reading, protection cannot be lifted, and the slot
    // stays protected.
    EXPECT_FALSE(server.driveFiles.setProtected(0, false))
        << "a file we cannot write cannot be made writable";
    EXPECT_TRUE(server.driveFiles.isProtected(0));

    requestTrack("WRIT", 0, 1, 2192);
    tick();
    EXPECT_EQ(port.writes(), std::vector<Bytes>{reply("WRIT", 1)});
    EXPECT_EQ(readWholeFile(path), before);

    port.clearWrites();
    // Track 34 is the last of the 35, so the expected block is the final 2192 bytes of the image.
    requestTrack("READ", 0, 34, 2192);
    tick();
    ASSERT_EQ(port.writes().size(), 1u);
    EXPECT_EQ(port.writes()[0], block(Bytes(before.end() - 2192, before.end())));
}

TEST_F(DriveProtectionTest, AWritableFileMountsWritable) {
    const MountResult result =
        server.driveFiles.mount(MountRequest::byName(3, dir.makeImage("rw.dsk", 100)));
    ASSERT_TRUE(result.mounted) << result.error;
    EXPECT_FALSE(result.readOnly);
    EXPECT_FALSE(result.writeProtected);
    EXPECT_TRUE(result.notice.empty());
    // The same file mounted again in slot 3 with protection asked for: protection is granted
    // without the file being read-only.
    EXPECT_TRUE(server.driveFiles.mount(MountRequest::byName(3, dir.path() / "rw.dsk", true))
                    .writeProtected)
        << "asked for, protection comes without a read-only file";
}

TEST(ReadOnlyFallbackTest, OnlyRefusalsOfWritingFallBackToReading) {
    // The system's own codes: errno on POSIX, GetLastError on Windows.
    const struct {
        // 64 bits hold both kinds of code, the int errno values and the unsigned Windows error
        // numbers.
        std::int64_t error;
        bool fallsBack;
        const char* what;
    } rows[] = {
#if defined(_WIN32)
        {ERROR_ACCESS_DENIED, true, "no write permission, the read-only attribute, or a folder"},
        {ERROR_WRITE_PROTECT, true, "write-protected medium"},
        {ERROR_FILE_NOT_FOUND, false, "missing: nothing to read either"},
        {ERROR_PATH_NOT_FOUND, false, "missing folder: nothing to read either"},
        {ERROR_SHARING_VIOLATION, false, "busy: another program holds it"},
        {ERROR_SUCCESS, false, "no error"},
#else
        {EACCES, true, "no write permission"},
        {EROFS, true, "read-only file system"},
        {EPERM, true, "immutable or otherwise barred"},
        {ENOENT, false, "missing: nothing to read either"},
        {EISDIR, false, "a folder"},
        {EBUSY, false, "busy"},
        {0, false, "no error"},
#endif
    };
    // Each code is checked on its own row, and its description is printed when it fails. Success,
    // 0, never falls back.
    for (const auto& row : rows) {
        EXPECT_EQ(refusesOnlyWriting(row.error), row.fallsBack) << row.what;
    }
}

// A file that is missing must not be retried read-only in a way that hides the cause: the system
// text stays the missing-file text and readOnly stays false.
TEST(ReadOnlyFallbackTest, AMissingFileStillFailsWithItsOwnReason) {
    testing::TempDir dir;
    DriveSlots slots;
    const MountResult result = slots.mount(MountRequest::byName(0, dir.path() / "none.dsk"));
    EXPECT_FALSE(result.mounted);
    EXPECT_EQ(result.systemText, testing::missingFileText());
    EXPECT_FALSE(result.readOnly);
}

TEST(RefusedWriteTraceTest, TheTraceSaysWriteProtected) {
    TrackRequest request;
    request.driveNum = 2;
    request.trackNum = 5;
    request.trackLen = 4384;
    // The request's drive, track and length appear in the text in that order, followed by the
    // reason.
    EXPECT_EQ(describeRefusedWrite(request, RefusedWrite::WriteProtected),
              "refused WRIT drive 2 track 5 length 4384: the drive is write-protected");
}

}  // namespace
}  // namespace corvid
