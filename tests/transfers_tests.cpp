/*
 * Tests how the server answers READ and WRIT track requests against mounted image files, using the
 * ServerTest fixture. Each test mounts an image, queues a request on the scripted port and runs
 * the server with tick(). It then checks the bytes the port was given, the image file's content
 * and size, the lamps and the fake clock. Table tests run many geometries through one mount,
 * request and tick sequence, clearing port writes between rows. DamagedImageTest reuses the same
 * helpers for images that are truncated or deleted while mounted.
 */
#include <gtest/gtest.h>

#include "server_fixture.h"
#include "system_facts.h"

namespace corvid {
namespace {

using testing::bytesOf;

using testing::imageByte;
using testing::readWholeFile;
using testing::ServerTest;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class TransfersTest : public ServerTest {
  protected:
    // A reply packet with the status in its first parameter and 0 in the second. The tests expect
    // status 0 for acceptance, WRIT 1 for a refusal, WSTA 2 for a bad or short block, and WSTA 3
    // when the image cannot take the write.
    static Bytes reply(const char* letters, std::uint16_t status) {
        return bytesOf(CommandPacket::make(letters, status, 0));
    }
    // The expected content of an untouched image from offset `from`, built with imageByte per byte
    // offset. For example, imageBytes(1024, 512) covers bytes 1024 to 1535, which is track 2 at
    // length 512.
    static Bytes imageBytes(std::uint64_t from, std::size_t count) {
        Bytes b(count);
        for (std::size_t i = 0; i < count; ++i) {
            b[i] = imageByte(from + i);
        }
        return b;
    }
    // Data that differs from the image fill, so a written track can be told apart from the old
    // one. Values wrap modulo 256; with seed 9 they run 9, 40, 71 and so on.
    static Bytes pattern(std::size_t count, std::uint8_t seed) {
        Bytes b(count);
        for (std::size_t i = 0; i < count; ++i) {
            b[i] = static_cast<std::uint8_t>(seed + i * 31);
        }
        return b;
    }
};

// Track 2 of 512 bytes starts at 2 * 512 = 1024 and ends exactly at the end of the 1536-byte
// image. A read reply is the block alone, with no status packet: 512 data bytes plus two checksum
// bytes make 514.
TEST_F(TransfersTest, ReadSendsTheTrackAndItsChecksum) {
    mountImage(1, 1536);
    requestTrack("READ", 1, 2, 512);
    tick();
    ASSERT_EQ(port.writes().size(), 1u) << "one write, no packet before or after";
    EXPECT_EQ(port.writes()[0], block(imageBytes(1024, 512)));
    EXPECT_EQ(port.writes()[0].size(), 514u);
}

// The track's offset is track * length, so track 2047 of 4384 bytes starts at 8,974,048. Each
// image is sized so its last track ends at the end of the file. The empty-track row reads zero
// bytes, so its block is only the checksum.
TEST_F(TransfersTest, ReadsAtRealGeometries) {
    struct Row {
        const char* what;
        int track;
        int length;
        std::uint64_t imageSize;
    };
    const Row rows[] = {
        {"8-inch track 0", 0, 4384, 77 * 4384},
        {"8-inch last track", 76, 4384, 77 * 4384},
        {"large drive, track 2047", 2047, 4384, 2048ull * 4384},
        {"minidisk track 34", 34, 2192, 35 * 2192},
        {"256-byte block 4095", 4095, 256, 4096 * 256},
        {"longest track", 4095, 8192, 4096ull * 8192},
        {"empty track", 7, 0, 10},
    };
    for (const Row& row : rows) {
        // Each row mounts its own image on drive 0, and old writes are cleared so exactly one
        // reply is expected for this row.
        const auto path = dir.makeImage(std::string(row.what) + ".dsk", row.imageSize);
        ASSERT_TRUE(server.mount(MountRequest::byName(0, path)).mounted);
        port.clearWrites();
        requestTrack("READ", 0, row.track, row.length);
        tick();
        ASSERT_EQ(port.writes().size(), 1u) << row.what;
        EXPECT_EQ(port.writes()[0],
                  block(imageBytes(std::uint64_t(row.track) * row.length, row.length)))
            << row.what;
        EXPECT_EQ(server.indicators.lamp(headLamp(0)), LampColour::Red) << row.what;
    }
}

TEST_F(TransfersTest, ReadsThatGetNoAnswer) {
    mountImage(0, 1000);
    server.indicators.setSerialRcv(true);  // already lit: only drive controls can change
    // The four rows all get no reply at all. The empty slot and the over-long length leave the
    // display alone, while out-of-range tracks on the mounted drive touch it. For example, track 1
    // of 600 bytes spans bytes 600 to 1199, past the end of the 1000-byte image.
    const struct {
        const char* what;
        int drive;
        int track;
        int length;
        bool displayTouched;
    } rows[] = {
        {"empty slot", 3, 0, 100, false},
        {"length above 8192", 0, 0, 8193, false},
        {"track ends beyond the image", 0, 1, 600, true},
        {"track starts beyond the image", 0, 4000, 256, true},
    };
    for (const auto& row : rows) {
        display.calls.clear();
        requestTrack("READ", row.drive, row.track, row.length);
        tick();
        EXPECT_TRUE(port.writes().empty()) << row.what;
        EXPECT_EQ(!display.calls.empty(), row.displayTouched) << row.what;
    }
}

// A write goes through three steps: WRIT status 0 is sent, the block is read, and then WSTA status
// 0 is sent. The clock stops at 20ms because the data phase ends when the block arrives.
TEST_F(TransfersTest, WriteStoresTheTrackAndAnswersTwice) {
    const auto path = mountImage(1, 77 * 4384);
    const Bytes data = pattern(4384, 9);
    requestTrack("WRIT", 1, 76, 4384);
    port.arriveAfter(20ms, block(data));
    tick();

    EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 0), reply("WSTA", 0)}));
    const Bytes image = readWholeFile(path);
    ASSERT_EQ(image.size(), 77u * 4384u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 76 * 4384));
    // Track 76 is the last one, so the bytes before it are the whole rest of the file.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 76 * 4384), imageBytes(0, 76 * 4384))
        << "nothing outside the track changed";
    EXPECT_EQ(clock.now(), 20ms) << "the data phase ends when the block is in";
}

// A write past the end grows the file to the end of that track. Track 2047 turns a 77-track image
// into 2048 tracks. Block 1000 sits at 256000 on a 256000-byte image and adds one block. Track 3
// of 8192 bytes grows 8192 bytes to 32768. The content of the gap is not checked.
TEST_F(TransfersTest, WritesAtRealGeometriesAndGrowTheImage) {
    const struct {
        const char* what;
        int track;
        int length;
        std::uint64_t imageSize;
        std::uint64_t sizeAfter;
    } rows[] = {
        {"8-inch track 0", 0, 4384, 77 * 4384, 77 * 4384},
        {"large drive, track 2047 beyond the end", 2047, 4384, 77 * 4384, 2048ull * 4384},
        {"minidisk track 34", 34, 2192, 35 * 2192, 35 * 2192},
        {"256-byte block 1000", 1000, 256, 1000 * 256, 1001 * 256},
        {"longest track", 3, 8192, 8192, 4 * 8192},
        {"empty track changes nothing", 9, 0, 100, 100},
    };
    for (const auto& row : rows) {
        const auto path = dir.makeImage(std::string(row.what) + ".dsk", row.imageSize);
        ASSERT_TRUE(server.mount(MountRequest::byName(2, path)).mounted);
        port.clearWrites();
        const Bytes data = pattern(row.length, 200);
        requestTrack("WRIT", 2, row.track, row.length);
        port.arriveAfter(1ms, block(data));
        tick();
        EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 0), reply("WSTA", 0)}))
            << row.what;
        const Bytes image = readWholeFile(path);
        ASSERT_EQ(image.size(), row.sizeAfter) << row.what;
        const auto at = static_cast<std::ptrdiff_t>(std::uint64_t(row.track) * row.length);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + at)) << row.what;
    }
}

// A refused WRIT gets status 1, and the poller does not wait for a block. The STAT that follows is
// therefore read as a packet, not as track data. Lamps are greyed only for the empty slot with a
// valid length.
TEST_F(TransfersTest, RefusedWritesReadNoData) {
    mountImage(0, 100000);
    const struct {
        const char* what;
        int drive;
        int length;
        bool lampsGreyed;
    } rows[] = {
        {"empty slot", 2, 512, true},
        {"length above 8192", 0, 9000, false},
        {"empty slot, length above 8192", 2, 9000, false},
    };
    for (const auto& row : rows) {
        // Resets drive 0's indicators each row, so the lamp check sees only this row's effect.
        server.indicators.UpdateIndicators(0, 255, 1, 4384);
        port.clearWrites();
        display.calls.clear();
        requestTrack("WRIT", row.drive, 1, row.length);
        const Bytes stat = bytesOf(CommandPacket::make("STAT", 0, 0));
        port.arrive(stat);  // the next bytes are packets, not data
        // This is a single poller step, so the state can be checked after the WRIT reply and
        // before the queued STAT is answered by the tick() below.
        server.poller.tick();
        EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 1)})) << row.what;
        EXPECT_FALSE(server.poller.waitingForBlock()) << row.what;
        EXPECT_EQ(server.indicators.lamp(enableLamp(0)) == LampColour::Grey, row.lampsGreyed)
            << row.what;
        tick();
        EXPECT_EQ(port.writes().back(), bytesOf(CommandPacket::make("STAT", 0, 1))) << row.what;
    }
}

// Three damaged blocks are tried: the two checksum bytes swapped, one data bit flipped, and the
// high bit of the last checksum byte flipped. Each one must get WSTA 2 and leave the file byte for
// byte as it was.
TEST_F(TransfersTest, ABadBlockLeavesTheImageAlone) {
    const auto path = mountImage(0, 4 * 512);
    const Bytes before = readWholeFile(path);
    const Bytes data = pattern(512, 1);

    Bytes swapped = block(data);
    std::swap(swapped[512], swapped[513]);
    Bytes flipped = block(data);
    flipped[100] ^= 0x04;
    Bytes badHigh = block(data);
    badHigh[513] ^= 0x80;

    for (const Bytes& sent : {swapped, flipped, badHigh}) {
        port.clearWrites();
        requestTrack("WRIT", 0, 1, 512);
        port.arriveAfter(5ms, sent);
        tick();
        EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 0), reply("WSTA", 2)}));
    }
    EXPECT_EQ(readWholeFile(path), before);
}

// The block is one byte short, so the server waits the full 5000ms from the WRIT reply. The clock
// is first moved to 1000ms, so the WRIT reply goes out at 1000ms and WSTA 2 at 6000ms.
TEST_F(TransfersTest, AShortBlockTimesOutAfter5000ms) {
    const auto path = mountImage(0, 4 * 512);
    const Bytes before = readWholeFile(path);
    Bytes shortBlock = block(pattern(512, 3));
    shortBlock.pop_back();

    clock.advance(1000ms);
    requestTrack("WRIT", 0, 1, 512);
    port.arriveAfter(100ms, shortBlock);
    tick();

    EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 0), reply("WSTA", 2)}));
    ASSERT_EQ(port.writeTimes().size(), 2u);
    EXPECT_EQ(port.writeTimes()[0], 1000ms) << "the data phase starts right after the WRIT reply";
    EXPECT_EQ(port.writeTimes()[1] - port.writeTimes()[0], 5000ms);
    EXPECT_EQ(port.queued(), 0u) << "all 513 bytes that came were taken into the block";
    EXPECT_EQ(readWholeFile(path), before);
}

// The STAT arrives in the same burst as the block. The first tick takes exactly 514 bytes for the
// block, and the second tick answers the STAT.
TEST_F(TransfersTest, BytesAfterTheBlockAreTheNextPacket) {
    mountImage(0, 4 * 512);
    Bytes stream = block(pattern(512, 5));
    const Bytes stat = bytesOf(CommandPacket::make("STAT", 0, 0));
    stream.insert(stream.end(), stat.begin(), stat.end());

    requestTrack("WRIT", 0, 0, 512);
    port.arriveAfter(2ms, stream);
    tick();
    ASSERT_EQ(port.writes().size(), 2u);
    tick();
    EXPECT_EQ(port.writes().back(), bytesOf(CommandPacket::make("STAT", 0, 1)));

    // A block arriving after the time-out is read by the poller as packets.
    port.clearWrites();
    requestTrack("WRIT", 0, 0, 512);
    // This block arrives at 6000ms, after the 5000ms wait has run out. The write fails with WSTA
    // 2, and all 514 bytes stay queued for the poller.
    port.arriveAfter(6000ms, block(pattern(512, 6)));
    tick();
    EXPECT_EQ(port.writes().back(), reply("WSTA", 2));
    EXPECT_EQ(port.queued(), 514u);
    EXPECT_EQ(server.poller.pendingBytes(), 0) << "the next poll starts a packet afresh";
}

// The write limit stops the file at 1124 bytes, so only 100 of the track's 512 bytes fit. The test
// is skipped where the limit cannot be enforced. The limit ends with its scope, so the second
// write grows the file to 3 * 512 = 1536 bytes.
TEST_F(TransfersTest, ImageTakingFewerBytesGivesStatus3) {
    const auto path = mountImage(0, 1024);
    {
        // Writes past 1124 bytes fail: only 100 bytes of the track fit.
        const testing::WriteLimit limit(path, 1024 + 100);
        if (limit.unenforced()) {
            GTEST_SKIP() << limit.failure();
        }
        ASSERT_TRUE(limit.active()) << limit.failure();
        requestTrack("WRIT", 0, 2, 512);  // bytes 1024-1535
        port.arriveAfter(1ms, block(pattern(512, 7)));
        tick();
    }
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 0), reply("WSTA", 3)}));

    // The server goes on: the next write is whole again.
    port.clearWrites();
    requestTrack("WRIT", 0, 2, 512);
    port.arriveAfter(1ms, block(pattern(512, 8)));
    tick();
    EXPECT_EQ(port.writes().back(), reply("WSTA", 0));
    EXPECT_EQ(readWholeFile(path).size(), 1536u);
}

TEST_F(TransfersTest, EveryAcceptedWriteReturnsToPolling) {
    mountImage(0, 4 * 512);
    const Bytes good = block(pattern(512, 4));
    Bytes bad = good;
    bad[0] ^= 1;
    // The three blocks are a good one, a bad one and one 5 bytes short that must time out. After
    // each, a poll with nothing queued must return at once, with no partial packet left over.
    for (const Bytes& sent : {good, bad, Bytes(good.begin(), good.end() - 5)}) {
        requestTrack("WRIT", 0, 0, 512);
        port.arriveAfter(1ms, sent);
        tick();
        const auto before = clock.now();
        tick();  // an empty poll returns at once
        EXPECT_EQ(clock.now(), before);
        EXPECT_EQ(server.poller.pendingBytes(), 0);
    }
}

// Block 1999 of 256 bytes sits at 511744 in a 2048-block image.
TEST_F(TransfersTest, ReadAfterWriteSeesTheNewTrack) {
    mountImage(3, 2048 * 256);
    const Bytes data = pattern(256, 77);
    requestTrack("WRIT", 3, 1999, 256);
    port.arriveAfter(1ms, block(data));
    tick();
    port.clearWrites();
    requestTrack("READ", 3, 1999, 256);
    tick();
    EXPECT_EQ(port.writes()[0], block(data));
    EXPECT_EQ(server.indicators.panel(3).caption(), "Track")
        << "a 2047 maximum keeps the Track caption for blocks";
}

}  // namespace
}  // namespace corvid

namespace corvid {
namespace {

// Reuses the transfer helpers for images changed on disk while they are mounted.
class DamagedImageTest : public TransfersTest {};

// After truncation 10 tracks are left. Track 9 is the last whole one, so it still reads. Track 10
// starts at the new end and gets no answer. A write to track 40 grows the file to 41 tracks.
TEST_F(DamagedImageTest, ATruncatedImageServesWhatIsLeft) {
    const auto path = mountImage(0, 77 * 4384);
    std::filesystem::resize_file(path, 10 * 4384);

    requestTrack("READ", 0, 9, 4384);
    tick();
    ASSERT_EQ(port.writes().size(), 1u);
    EXPECT_EQ(port.writes()[0], block(imageBytes(9 * 4384, 4384)));

    requestTrack("READ", 0, 10, 4384);
    tick();
    EXPECT_EQ(port.writes().size(), 1u) << "a track past the new end gets no answer";

    requestTrack("WRIT", 0, 40, 4384);
    port.arriveAfter(1ms, block(pattern(4384, 1)));
    tick();
    EXPECT_EQ(port.writes().back(), reply("WSTA", 0)) << "the image grows back to take it";
    EXPECT_EQ(readWholeFile(path).size(), 41u * 4384u);
}

// Where open files cannot be deleted, the removal fails and the write still succeeds. Elsewhere
// the open file still reads, but the write must answer WSTA 3 and must not create a new file at
// the path.
TEST_F(DamagedImageTest, AWriteIntoADeletedImageIsNotAcknowledged) {
    const auto path = mountImage(1, 4 * 4384);
    std::error_code removal;
    std::filesystem::remove(path, removal);
    if (!testing::openFilesCanBeDeleted()) {
        EXPECT_TRUE(removal) << "a mounted image cannot be deleted here";
        requestTrack("WRIT", 1, 2, 4384);
        port.arriveAfter(1ms, block(pattern(4384, 2)));
        tick();
        EXPECT_EQ(port.writes().back(), reply("WSTA", 0)) << "the image is still there to write";
        return;
    }
    ASSERT_FALSE(removal) << removal.message();

    requestTrack("READ", 1, 2, 4384);
    tick();
    ASSERT_EQ(port.writes().size(), 1u) << "the open file still reads";

    requestTrack("WRIT", 1, 2, 4384);
    port.arriveAfter(1ms, block(pattern(4384, 2)));
    tick();
    EXPECT_EQ(port.writes().back(), reply("WSTA", 3))
        << "a track that would vanish with the file must not be reported as written";
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is created in its place";
}

}  // namespace
}  // namespace corvid
