/*
 * Tests LineCounters by driving a ServingSession through a scripted port and a fake clock. Each
 * case mounts images, lets the start-up spell pass, feeds wire bytes, and runs the session for a
 * set spell. It then compares the counters that moved against an expected map. nonZero flattens
 * packet counts, fault counts, byte totals and each drive's reads, writes and track maps into
 * named entries, so a mismatch prints the counter by name. make() must run before arrive() or
 * run(), since both use the session. Other tests check that the track maps reset at checkpoints
 * and remounts, that per-track counts stop at 255, and how faults are time-stamped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/session/line_counters.h"
#include "core/session/serving_session.h"
#include "recorders.h"
#include "scripted_device.h"
#include "system_facts.h"
#include "temp_image.h"
#include "wire_bytes.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using testing::blockOf;
using testing::operator+;
using testing::packetBytes;
using testing::trackPacket;
using Bytes = std::vector<std::uint8_t>;
using Counts = std::map<std::string, std::uint64_t>;
using ms = std::chrono::milliseconds;

// Every track in these tests is this long, so byte totals below are written in terms of it, e.g. a
// track block is kTrackLen + 2 = 130 bytes.
constexpr int kTrackLen = 128;
// An image of 77 tracks (77 * 128 = 9856 bytes), so track 77 is the first one past its end.
constexpr std::uint64_t kImageBytes = 77ull * kTrackLen;

// Every counter that is not zero, by a name a failure can show.
Counts nonZero(const LineCounters& counters) {
    // Ordered by name, so a failed EXPECT_EQ between two Counts prints both sides in the same
    // order.
    Counts counts;
    // Zeros are left out, so each expected map lists only the counters a case should move.
    const auto note = [&counts](const std::string& name, std::uint64_t value) {
        if (value != 0) {
            counts[name] = value;
        }
    };
    for (PacketCount kind : {PacketCount::Read, PacketCount::Write, PacketCount::Stat}) {
        note(std::string("packets ") + packetCountName(kind), counters.packetCount(kind));
    }
    // Casts each index from 0 to kLineFaults - 1 to a LineFault, so every fault kind is checked
    // without naming each one.
    for (std::size_t i = 0; i < kLineFaults; ++i) {
        const auto fault = static_cast<LineFault>(i);
        note(lineFaultName(fault), counters.faultCount(fault));
    }
    note("bytes in", counters.bytesReceived());
    note("bytes out", counters.bytesSent());
    // Walks every slot, mounted or not; tracksTouched turns each track map into the number of
    // tracks it marks.
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        const DriveCounters& d = counters.drive(drive);
        const std::string name = "drive " + std::to_string(drive);
        note(name + " reads", d.reads);
        note(name + " writes", d.writes);
        note(name + " tracks read", tracksTouched(d.readSinceMount));
        note(name + " tracks written", tracksTouched(d.writtenSinceMount));
        note(name + " tracks written since checkpoint", tracksTouched(d.writesSinceCheckpoint));
    }
    return counts;
}

// A block payload whose bytes all equal fill.
Bytes track(int fill) {
    return Bytes(kTrackLen, static_cast<std::uint8_t>(fill));
}

class LineCountersTest : public ::testing::Test {
  protected:
    // Drive 0 writable, drive 1 write-protected, drive 2 empty; the start-up's quiet spell run.
    void make() {
        // A new image on each call, so each row of the table test starts from an untouched image.
        image = dir.makeImage("a.dsk", kImageBytes);
        // The session reads the FakeClock, so time moves only when the test advances it.
        session = std::make_unique<ServingSession>(
            device, display, events, [this] { return ServingSession::Time(clock.now()); });
        session->openPort("ttyUSB0", 403200, FailureReport::Silent);
        session->start();
        ASSERT_TRUE(session->mount(MountRequest::byName(0, image)).mounted);
        ASSERT_TRUE(
            session->mount(MountRequest::byName(1, dir.makeImage("b.dsk", kImageBytes), true))
                .mounted);
        run(3100ms);
    }
    // Advances the fake clock to now + spell and lets the session handle whatever falls due on the
    // way.
    void run(ms spell) { testing::runSessionUntil(*session, clock, clock.now() + spell); }
    // The bytes are queued before the session is told the port is readable, so they are there when
    // it reads.
    void arrive(const Bytes& bytes) {
        port.arrive(bytes);
        session->portReadable();
    }

    testing::TempDir dir;
    std::filesystem::path image;
    testing::FakeClock clock;
    testing::ScriptedPort port{clock};
    testing::ScriptedDevice device{port};
    testing::RecordingDisplay display;
    testing::RecordingEvents events;
    std::unique_ptr<ServingSession> session;
};

TEST_F(LineCountersTest, EachPacketFaultAndRefusalMovesExactlyItsCounters) {
    const Bytes stat = packetBytes("STAT", 0, 0);
    // Flipping one bit of the tenth and last byte makes the otherwise valid STAT fail its
    // checksum.
    Bytes badSum = stat;
    badSum[9] ^= 1;
    struct Row {
        const char* what;
        Bytes bytes;
        // Bytes that come only after the data phase's time-out.
        Bytes late;
        Counts expected;
    };
    // The rows' totals follow from a 10-byte packet and a 130-byte block: a taken WRIT is 10 + 130
    // = 140 bytes in and two 10-byte replies (20) out, and a cut packet counts only the 4 bytes
    // that came.
    const std::vector<Row> rows = {
        {"a STAT", stat, {}, {{"packets stat", 1}, {"bytes in", 10}, {"bytes out", 10}}},
        {"a READ answered",
         trackPacket("READ", 0, 5, kTrackLen),
         {},
         {{"packets read", 1},
          {"bytes in", 10},
          {"bytes out", kTrackLen + 2},
          {"drive 0 reads", 1},
          {"drive 0 tracks read", 1}}},
        {"a WRIT taken",
         trackPacket("WRIT", 0, 7, kTrackLen) + blockOf(track(3)),
         {},
         {{"packets write", 1},
          {"bytes in", 10 + kTrackLen + 2},
          {"bytes out", 20},
          {"drive 0 writes", 1},
          {"drive 0 tracks written", 1},
          {"drive 0 tracks written since checkpoint", 1}}},
        {"a bad checksum", badSum, {}, {{"bad_checksum", 1}, {"bytes in", 10}}},
        {"letters that name no request",
         packetBytes("FOOD", 0, 0),
         {},
         {{"unknown_command", 1}, {"bytes in", 10}}},
        {"a packet cut by a quiet poll",
         Bytes(stat.begin(), stat.begin() + 4),
         {},
         {{"cut_by_quiet_poll", 1}, {"bytes in", 4}}},
        {"a WRIT to an empty drive",
         trackPacket("WRIT", 2, 0, kTrackLen),
         {},
         {{"packets write", 1}, {"write_empty_drive", 1}, {"bytes in", 10}, {"bytes out", 10}}},
        {"a WRIT too long",
         trackPacket("WRIT", 0, 0, kMaxTrackLen + 1),
         {},
         {{"packets write", 1}, {"write_too_long", 1}, {"bytes in", 10}, {"bytes out", 10}}},
        {"a WRIT to a protected drive",
         trackPacket("WRIT", 1, 0, kTrackLen),
         {},
         {{"packets write", 1}, {"write_protected", 1}, {"bytes in", 10}, {"bytes out", 10}}},
        {"a block with a bad checksum",
         trackPacket("WRIT", 0, 1, kTrackLen) + Bytes(kTrackLen + 2, 1),
         {},
         {{"packets write", 1},
          {"bad_block", 1},
          {"bytes in", 10 + kTrackLen + 2},
          {"bytes out", 20}}},
        {"a block that comes late",
         trackPacket("WRIT", 0, 1, kTrackLen),
         blockOf(track(4)),
         {{"packets write", 1}, {"bad_block", 1}, {"bytes in", 10}, {"bytes out", 20}}},
        {"a READ of an empty drive",
         trackPacket("READ", 2, 0, kTrackLen),
         {},
         {{"packets read", 1}, {"read_empty_drive", 1}, {"bytes in", 10}}},
        {"a READ too long",
         trackPacket("READ", 0, 0, kMaxTrackLen + 1),
         {},
         {{"packets read", 1}, {"read_too_long", 1}, {"bytes in", 10}}},
        {"a READ past the image's end",
         trackPacket("READ", 0, 77, kTrackLen),
         {},
         {{"packets read", 1}, {"read_past_image_end", 1}, {"bytes in", 10}}},
    };
    // Each row builds a fresh session, so no row's counts carry into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        make();
        const Counts atRest = nonZero(session->counters());
        // The streamed message is evaluated only when the expectation fails, and atRest then has
        // an entry, so begin() is not read on an empty map.
        EXPECT_TRUE(atRest.empty()) << "the start-up moved " << atRest.begin()->first;
        port.arrive(row.bytes);
        if (!row.late.empty()) {
            // Scheduled 1 s past the data phase's time-out. The run below stops 100 ms past it, so
            // the late block never counts in "bytes in" (it stays at 10) and the write ends as
            // bad_block.
            port.arriveAfter(dataTimeouts + 1s, row.late);
        }
        session->portReadable();
        // A late block's data phase runs to its deadline, which passes before the block comes.
        run(row.late.empty() ? 100ms : dataTimeouts + 100ms);
        EXPECT_EQ(nonZero(session->counters()), row.expected);
        // Discards bytes still queued, such as an unreached late block, so they cannot reach the
        // next row's session.
        port.dropQueued();
        // The session is destroyed before make() builds the next one on the same port.
        session.reset();
    }
}

TEST_F(LineCountersTest, AWriteTheImageCannotTakeIsCountedAsAShortWrite) {
    // Deleting an image that is still open only works on some systems; elsewhere the test is
    // skipped.
    if (!testing::openFilesCanBeDeleted()) {
        GTEST_SKIP() << "a mounted image cannot be deleted here";
    }
    make();
    std::filesystem::remove(image);
    arrive(trackPacket("WRIT", 0, 3, kTrackLen) + blockOf(track(9)));
    run(100ms);
    // ASSERT rather than EXPECT: if this WSTA was not the last reply, the counter check below
    // means nothing.
    ASSERT_EQ(port.writes().back(), packetBytes("WSTA", 3, 0));
    EXPECT_EQ(nonZero(session->counters()), (Counts{{"packets write", 1},
                                                    {"short_write", 1},
                                                    {"bytes in", 10 + kTrackLen + 2},
                                                    {"bytes out", 20}}));
}

TEST_F(LineCountersTest, TheMapsFollowTheImageAndItsCheckpoints) {
    make();
    // Each write is a WRIT for drive 0 with its block, then 20 ms for the session to answer it.
    const auto write = [this](int trackNum) {
        arrive(trackPacket("WRIT", 0, trackNum, kTrackLen) + blockOf(track(trackNum)));
        run(20ms);
    };
    write(3);
    write(3);
    write(76);
    arrive(trackPacket("READ", 0, 10, kTrackLen));
    run(20ms);
    // A reference into the session's counters, so later checks see each change without reading
    // them again.
    const DriveCounters& d = session->counters().drive(0);
    // Track 3 was written twice, so its entry counts 2, not just a mark.
    EXPECT_EQ(d.writesSinceCheckpoint[3], 2) << "shaded by how often";
    EXPECT_EQ(d.writesSinceCheckpoint[76], 1);
    EXPECT_TRUE(d.readSinceCheckpoint[10]);
    // The READ of track 10 came last, so it sets lastTrack and clears lastWasWrite.
    EXPECT_EQ(d.lastTrack, 10);
    EXPECT_FALSE(d.lastWasWrite);

    // The quiet spell makes the busy spell's checkpoint: the since-checkpoint maps start again.
    const std::uint64_t before = session->drives().history(0).checkpoints.size();
    // 3100 ms of quiet makes one checkpoint on drive 0, checked by the count before and after.
    run(3100ms);
    ASSERT_EQ(session->drives().history(0).checkpoints.size(), before + 1);
    EXPECT_EQ(tracksTouched(d.writesSinceCheckpoint), 0);
    EXPECT_FALSE(d.readSinceCheckpoint[10]);
    // The mount's map still holds tracks 3 and 76.
    EXPECT_EQ(tracksTouched(d.writtenSinceMount), 2) << "the mount's map keeps them";

    // An operator's checkpoint does the same; a new image empties both, the counts run on.
    write(5);
    // After writing track 5, an operator checkpoint empties the since-checkpoint map just as the
    // quiet spell did.
    ASSERT_TRUE(session->checkpoint(0).ok);
    EXPECT_EQ(tracksTouched(d.writesSinceCheckpoint), 0);
    ASSERT_TRUE(
        session->mount(MountRequest::byName(0, dir.makeImage("c.dsk", kImageBytes))).mounted);
    EXPECT_EQ(tracksTouched(d.writtenSinceMount), 0);
    // Writes to tracks 3, 3, 76 and 5 make 4, and the one READ makes 1; mounting c.dsk cleared the
    // maps but not these totals.
    EXPECT_EQ(d.writes, 4u);
    EXPECT_EQ(d.reads, 1u);

    // Writes past 255 stay at 255; a track past the map is counted, not mapped.
    for (int i = 0; i < 300; ++i) {
        write(1);
    }
    // 300 writes to track 1 stop at 255 in its entry.
    EXPECT_EQ(d.writesSinceCheckpoint[1], 255);
    // A LineCounters on its own, with no session, to reach cases the wire cannot.
    LineCounters wide;
    // kMappedTracks is one past the map's last index: the write counts for the drive but marks no
    // track.
    wide.trackWritten(0, kMappedTracks);
    // Drive 16 is past the drive slots; this read must change nothing, as readsAnswered() below
    // shows.
    wide.trackRead(16, 0);
    EXPECT_EQ(wide.drive(0).writes, 1u);
    EXPECT_EQ(tracksTouched(wide.drive(0).writtenSinceMount), 0);
    EXPECT_EQ(wide.readsAnswered(), 0u) << "no drive 16";
}

TEST_F(LineCountersTest, AFaultIsStampedWithTheSessionsClock) {
    make();
    // Moves the clock to 40 s so the stamp shows the session's time and not time since start-up.
    clock.advanceTo(40s);
    Bytes bad = packetBytes("STAT", 0, 0);
    // One flipped bit in the ninth byte makes the STAT fail its checksum.
    bad[8] ^= 0x10;
    arrive(bad);
    run(20ms);
    const LineCounters& counters = session->counters();
    ASSERT_TRUE(counters.lastFault(LineFault::BadChecksum).has_value());
    // Stamped at 40 010 ms, inside the 20 ms run after the bytes came at 40 s.
    EXPECT_EQ(*counters.lastFault(LineFault::BadChecksum), ServingSession::Time(40010ms));
    // The only fault so far, so the latest of any kind is this one.
    EXPECT_EQ(counters.lastFaultOfAny(), counters.lastFault(LineFault::BadChecksum));
    EXPECT_FALSE(counters.lastFault(LineFault::BadBlock).has_value());
}

}  // namespace
}  // namespace corvid
