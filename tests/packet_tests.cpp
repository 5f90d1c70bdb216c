/*
 * Checks the ten-byte command packet and its helpers against fixed byte vectors: four command
 * letters, two 16-bit parameters stored low byte first, then a 16-bit sum of those eight bytes,
 * also low byte first. Tables build packets with CommandPacket::make or the encoders and compare
 * their bytes. Other rows copy raw bytes in to test isValid and command on their own. Track
 * blocks, parameter decoding and SendReply's single port write are checked the same way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/protocol/packet.h"
#include "scripted_port.h"
#include "wire_bytes.h"

namespace corvid {
namespace {

using testing::bytesOf;

using Bytes = std::vector<std::uint8_t>;

// Worked checksum for the first row: 0x52+0x45+0x41+0x44+0x34+0x12+0x00+0x02 = 356 = 0x0164,
// stored as 0x64 then 0x01; the parameters 0x1234 and 0x0200 likewise appear low byte first.
TEST(CommandPacketTest, BuildsTheKnownByteVectors) {
    struct Row {
        const char* what;
        CommandPacket packet;
        Bytes expected;
    };
    const Row rows[] = {
        {"READ drive 1 track 564 length 512",
         CommandPacket::make("READ", 0x1234, 0x0200),
         {0x52, 0x45, 0x41, 0x44, 0x34, 0x12, 0x00, 0x02, 0x64, 0x01}},
        {"WRIT drive 1 track 2 length 512",
         CommandPacket::make("WRIT", 0x1002, 0x0200),
         {0x57, 0x52, 0x49, 0x54, 0x02, 0x10, 0x00, 0x02, 0x5A, 0x01}},
        {"STAT reply, slots 0 and 2",
         CommandPacket::make("STAT", 0, 0x0005),
         {0x53, 0x54, 0x41, 0x54, 0x00, 0x00, 0x05, 0x00, 0x41, 0x01}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bytesOf(row.packet), row.expected) << row.what;
        EXPECT_TRUE(row.packet.isValid()) << row.what;
    }
}

// Validity and naming are judged separately: a packet whose checksum fails still names its
// command, and letters match case-sensitively, so lower-case read passes the checksum yet names
// nothing.
TEST(CommandPacketTest, ChecksAndNamesPackets) {
    struct Row {
        const char* what;
        Bytes bytes;
        bool valid;
        Command command;
    };
    // The wrong-checksum row sums to 316 (0x013C), so its field 0x0141 fails; the swapped row
    // reads 0x6401 where the sum is 0x0164.
    const Row rows[] = {
        {"upper-case READ", bytesOf(CommandPacket::make("READ", 1, 2)), true, Command::Read},
        {"lower-case read is valid but names nothing", bytesOf(CommandPacket::make("read", 1, 2)),
         true, Command::Other},
        {"WSTA names no request", bytesOf(CommandPacket::make("WSTA", 0, 0)), true, Command::Other},
        {"wrong checksum", {'S', 'T', 'A', 'T', 0, 0, 0, 0, 0x41, 0x01}, false, Command::Stat},
        // All eight bytes 0xFF sum to 2040 (0x07F8); the same low byte with a high byte of 8
        // is above anything a sum can reach.
        {"largest sum",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0x07},
         true,
         Command::Other},
        {"checksum field 0x0800 or more",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0x08},
         false,
         Command::Other},
        {"checksum bytes swapped",
         {0x52, 0x45, 0x41, 0x44, 0x34, 0x12, 0x00, 0x02, 0x01, 0x64},
         false,
         Command::Read},
    };
    for (const Row& row : rows) {
        CommandPacket p;
        std::copy(row.bytes.begin(), row.bytes.end(), p.bytes.begin());
        EXPECT_EQ(p.isValid(), row.valid) << row.what;
        EXPECT_EQ(p.command(), row.command) << row.what;
    }
}

// 300 bytes of 0xFF sum to 76,500, and 76,500 − 65,536 = 10,964 = 0x2AD4; 8192 bytes of 0xFF sum
// to 2,088,960, whose low 16 bits are 0xE000.
TEST(BlockChecksumTest, SumsModulo65536) {
    const Bytes ff300(300, 0xFF);
    EXPECT_EQ(BlockChecksum(ff300), 0x2AD4);  // 76,500 mod 65,536
    EXPECT_EQ(BlockChecksum({}), 0);
    const Bytes full(8192, 0xFF);
    EXPECT_EQ(BlockChecksum(full), (8192u * 255u) & 0xFFFFu);

    // A block is its data followed by the data's checksum low byte first; the two checksum bytes
    // are not part of the sum, so appending 0xD4 then 0x2A makes the 302-byte block match.
    Bytes block = ff300;
    block.push_back(0xD4);
    block.push_back(0x2A);
    EXPECT_TRUE(BlockChecksumMatches(block));
    std::swap(block[300], block[301]);
    EXPECT_FALSE(BlockChecksumMatches(block)) << "checksum bytes in the wrong order";
    // Two zero bytes are a zero-length track with checksum 0, while a single byte is too short to
    // hold a checksum and fails.
    EXPECT_TRUE(BlockChecksumMatches(Bytes{0x00, 0x00})) << "an empty track";
    EXPECT_FALSE(BlockChecksumMatches(Bytes{0x00})) << "a block without its checksum";
}

// A track request's first parameter splits into a drive in the top four bits and a track in the
// low twelve: 0x1234 gives drive 1 and track 0x234 = 564, so the image offset is 564 × 512 =
// 288,768. A STAT request takes the drive from the low byte and keeps the high byte unshifted as
// head status, so 0x0102 gives drive 2 and status 0x0100.
TEST(DecodeTest, SplitsTheParameters) {
    const TrackRequest read = decodeTrackRequest(CommandPacket::make("READ", 0x1234, 0x0200));
    EXPECT_EQ(read.driveNum, 1);
    EXPECT_EQ(read.trackNum, 564);
    EXPECT_EQ(read.trackLen, 512);
    EXPECT_EQ(read.imageOffset(), 564 * 512);

    const TrackRequest top = decodeTrackRequest(CommandPacket::make("WRIT", 0xFFFF, 0xFFFF));
    EXPECT_EQ(top.driveNum, 15);
    EXPECT_EQ(top.trackNum, 4095);
    EXPECT_EQ(top.trackLen, 65535);

    const StatRequest stat = decodeStatRequest(CommandPacket::make("STAT", 0x0102, 77));
    EXPECT_EQ(stat.driveNum, 2);
    EXPECT_EQ(stat.headStatus, 256) << "the high byte stays in place";
    EXPECT_EQ(stat.trackNum, 77);

    const StatRequest far = decodeStatRequest(CommandPacket::make("STAT", 0x00FF, 65535));
    EXPECT_EQ(far.driveNum, 255);
    EXPECT_EQ(far.headStatus, 0);
    EXPECT_EQ(far.trackNum, 65535);
}

// Drive 17 with track 4096 packs to the word 0x1000, stored as 0x00, 0x10, with checksum 284 +
// 0x10 = 300 = 0x012C. A STAT request packs drive and head status back into one word, so drive 2
// with status 0x0100 becomes 0x0102.
TEST(EncodeTest, RequestsAreTheKnownByteVectors) {
    struct Row {
        const char* what;
        CommandPacket packet;
        Bytes expected;
    };
    const Row rows[] = {
        {"READ drive 1 track 564 length 512",
         encodeTrackRequest(TrackCommand::Read, {.driveNum = 1, .trackNum = 564, .trackLen = 512}),
         {0x52, 0x45, 0x41, 0x44, 0x34, 0x12, 0x00, 0x02, 0x64, 0x01}},
        {"WRIT drive 1 track 2 length 512",
         encodeTrackRequest(TrackCommand::Write, {.driveNum = 1, .trackNum = 2, .trackLen = 512}),
         {0x57, 0x52, 0x49, 0x54, 0x02, 0x10, 0x00, 0x02, 0x5A, 0x01}},
        {"READ at the top of every field",
         encodeTrackRequest(TrackCommand::Read,
                            {.driveNum = 15, .trackNum = 4095, .trackLen = 65535}),
         {0x52, 0x45, 0x41, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0x18, 0x05}},
        {"a drive above 15 keeps its low four bits, not spilling into the track",
         encodeTrackRequest(TrackCommand::Read, {.driveNum = 17, .trackNum = 4096, .trackLen = 0}),
         {0x52, 0x45, 0x41, 0x44, 0x00, 0x10, 0x00, 0x00, 0x2C, 0x01}},
        {"STAT drive 2, head loaded, track 77",
         encodeStatRequest({.driveNum = 2, .headStatus = 0x0100, .trackNum = 77}),
         {0x53, 0x54, 0x41, 0x54, 0x02, 0x01, 0x4D, 0x00, 0x8C, 0x01}},
        {"STAT drive 255, head unloaded, track 65535",
         encodeStatRequest({.driveNum = 255, .headStatus = 0, .trackNum = 65535}),
         {0x53, 0x54, 0x41, 0x54, 0xFF, 0x00, 0xFF, 0xFF, 0x39, 0x04}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bytesOf(row.packet), row.expected) << row.what;
        EXPECT_TRUE(row.packet.isValid()) << row.what;
    }
}

// For fields inside their ranges (drive below 16, track below 4096), encoding then decoding
// returns each field unchanged.
TEST(EncodeTest, RequestsDecodeToWhatWasEncoded) {
    const TrackRequest track{.driveNum = 9, .trackNum = 1999, .trackLen = 4384};
    const TrackRequest back = decodeTrackRequest(encodeTrackRequest(TrackCommand::Write, track));
    EXPECT_EQ(back.driveNum, track.driveNum);
    EXPECT_EQ(back.trackNum, track.trackNum);
    EXPECT_EQ(back.trackLen, track.trackLen);
    EXPECT_EQ(encodeTrackRequest(TrackCommand::Write, track).command(), Command::Write);

    const StatRequest stat{.driveNum = 3, .headStatus = 0x0100, .trackNum = 40};
    const StatRequest statBack = decodeStatRequest(encodeStatRequest(stat));
    EXPECT_EQ(statBack.driveNum, 3);
    EXPECT_EQ(statBack.headStatus, 0x0100);
    EXPECT_EQ(statBack.trackNum, 40);
}

// encodeTrackBlock writes the checksum into the two bytes right after the first n bytes and
// returns a span over those n + 2 bytes of the same buffer, so the buffer must have room for both.
TEST(EncodeTest, TrackBlocksCarryTheirChecksumLowByteFirst) {
    Bytes buffer(300 + 2 + 5, 0xEE);  // room to spare: only the block is written
    std::fill_n(buffer.begin(), 300, std::uint8_t{0xFF});
    const std::span<const std::uint8_t> block = encodeTrackBlock(buffer, 300);
    ASSERT_EQ(block.size(), 302u);
    EXPECT_EQ(block.data(), buffer.data()) << "encoded in place";
    EXPECT_EQ(buffer[300], 0xD4);
    EXPECT_EQ(buffer[301], 0x2A);
    EXPECT_EQ(buffer[302], 0xEE) << "nothing past the checksum is touched";
    EXPECT_TRUE(BlockChecksumMatches(block));

    Bytes empty(2, 0x55);
    EXPECT_EQ(Bytes(encodeTrackBlock(empty, 0).begin(), encodeTrackBlock(empty, 0).end()),
              (Bytes{0x00, 0x00}))
        << "an empty track is its zero checksum";
    EXPECT_EQ(blockChecksumBytes(Bytes(8192, 0xFF)), (std::array<std::uint8_t, 2>{0x00, 0xE0}))
        << "8192 x 255 wraps to 0xE000";
}

// Status 3 occupies bytes 4 and 5 of the packet, low byte first.
TEST(SendReplyTest, WritesOnePacketInOneWrite) {
    testing::FakeClock clock;
    testing::ScriptedPort port(clock);
    SendReply(port, "WSTA", 3, 0);
    ASSERT_EQ(port.writes().size(), 1u);
    EXPECT_EQ(port.writes()[0], bytesOf(CommandPacket::make("WSTA", 3, 0)));
    EXPECT_EQ(port.writes()[0][5], 0) << "the status's high byte is 0";
}

}  // namespace
}  // namespace corvid
