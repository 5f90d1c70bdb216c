/*
 * Tests a per-minute line summary that writes one line to a stream when a minute holding faults
 * ends, and writes nothing for a quiet minute. The fixture builds a MinuteTrace and a
 * ServingSession over a scripted port and device. Both read time from one fake clock, and the
 * trace writes into a temporary file or to no stream at all. Each test advances the clock, feeds
 * packet bytes, runs the session loop and reads the file back. The session's next wake time shows
 * whether an open faulty minute keeps the loop waking. The last test checks the totals text built
 * directly from counters, and the difference between two snapshots.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/console/minute_trace.h"
#include "core/session/serving_session.h"
#include "recorders.h"
#include "scripted_device.h"
#include "wire_bytes.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using testing::packetBytes;
using Bytes = std::vector<std::uint8_t>;
using ms = std::chrono::milliseconds;

// What was written to a stream, read back from the start.
std::string contentsOf(std::FILE* file) {
    // Buffered writes reach the file only after the flush. Reading runs to EOF, which leaves the
    // position at the end of the text.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

class MinuteTraceTest : public ::testing::Test {
  protected:
    void make(bool tracing) {
        // tmpfile gives an unnamed file. The Closer deleter closes it when trace is reset or the
        // fixture is destroyed. The ASSERT_NE below returns from make only, not from the calling
        // test.
        trace.reset(std::tmpfile());
        ASSERT_NE(trace, nullptr);
        // With tracing off, the MinuteTrace gets a null stream. The second test shows that it then
        // keeps no minute and asks for no wake-up.
        minutes = std::make_unique<MinuteTrace>(events, tracing ? trace.get() : nullptr,
                                                [this] { return clock.now(); });
        // The session reports to *minutes, and events still reach the recorder through it, as the
        // second test checks.
        session = std::make_unique<ServingSession>(
            device, display, *minutes, [this] { return ServingSession::Time(clock.now()); });
        minutes->attach(*session);
        session->openPort("ttyUSB0", 403200, FailureReport::Silent);
        session->start();
        // Every test starts with the loop already run to 3100 ms of fake time.
        run(3100ms);
    }
    void run(ms until) { testing::runSessionUntil(*session, clock, until); }
    // Bytes are queued on the scripted port first, then the session is told it can read, as a poll
    // loop would tell it.
    void arrive(const Bytes& bytes) {
        port.arrive(bytes);
        session->portReadable();
    }
    // Each trace line ends in a newline, so the count of newlines is the count of lines.
    std::size_t lines() {
        const std::string text = contentsOf(trace.get());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> trace;
    testing::FakeClock clock;
    testing::ScriptedPort port{clock};
    testing::ScriptedDevice device{port};
    testing::RecordingDisplay display;
    testing::RecordingEvents events;
    std::unique_ptr<MinuteTrace> minutes;
    std::unique_ptr<ServingSession> session;
    const Bytes stat = packetBytes("STAT", 0, 0);
    // Flipping one bit at index 8 of an otherwise valid STAT packet gives a packet the session
    // drops as a bad checksum, as the second test's events show.
    const Bytes badSum = [] {
        Bytes bytes = packetBytes("STAT", 0, 0);
        bytes[8] ^= 0x20;
        return bytes;
    }();
};

TEST_F(MinuteTraceTest, AMinuteWithFaultsEndsInOneLineAndAQuietOneInNone) {
    make(true);
    // A clean minute: served, counted, never said, and nothing keeps the loop awake for it.
    clock.advanceTo(5s);
    arrive(stat);
    run(70s);
    EXPECT_EQ(lines(), 0u);
    EXPECT_FALSE(session->nextWakeAt().has_value()) << "at rest with no fault, no wake-up";

    // Two bad packets and a good one in the next minute; the line comes as it ends.
    clock.advanceTo(100s);
    // The first fault, at 100 s, opens a minute. The expected wake at 160010 ms is 60 s later plus
    // 10 ms, and the line's time stamp 00:02:40.010 is that same instant.
    arrive(badSum);
    run(101s);
    ASSERT_TRUE(session->nextWakeAt().has_value()) << "the minute's end wakes the loop";
    EXPECT_EQ(*session->nextWakeAt(), ServingSession::Time(160010ms));
    clock.advanceTo(130s);
    arrive(stat);
    run(131s);
    arrive(badSum);
    run(160s);
    EXPECT_EQ(lines(), 0u) << "the minute is not over";
    run(161s);
    // Only the good STAT at 130 s counts as a packet. The two bad-checksum arrivals show up only
    // under faults, and the clean minute before 100 s is not in this line.
    EXPECT_EQ(contentsOf(trace.get()),
              "00:02:40.010 in the last minute: 1 packet (read 0, write 0, stat 1), 20 bytes in, "
              "10 out; faults: bad_checksum 2\n");
    EXPECT_FALSE(session->nextWakeAt().has_value());

    // A later fault starts a new minute; the old one's faults are not said again.
    clock.advanceTo(300s);
    // A READ arriving with no image mounted is a read_empty_drive fault. Running to 361 s passes
    // the end of the minute the fault opened.
    arrive(packetBytes("READ", 0x3000, 128));
    run(361s);
    const std::string text = contentsOf(trace.get());
    EXPECT_NE(text.find("faults: read_empty_drive 1\n"), std::string::npos) << text;
    EXPECT_EQ(lines(), 2u);
}

TEST_F(MinuteTraceTest, WithoutTheTraceNothingIsKeptOrWoken) {
    make(false);
    clock.advanceTo(10s);
    arrive(badSum);
    run(20s);
    EXPECT_FALSE(session->nextWakeAt().has_value());
    EXPECT_EQ(session->counters().faultCount(LineFault::BadChecksum), 1u) << "still counted";
    EXPECT_EQ(events.trace.back(), "dropped bad checksum 10") << "events still pass through";
}

TEST(LineTotalsTest, TheSummarySaysEveryCountThatMoved) {
    LineCounters counters;
    counters.packet(PacketCount::Read);
    counters.packet(PacketCount::Write);
    counters.received(10);
    counters.sent(140);
    // A snapshot with no faults still says "faults: none", and the packet count takes the plural
    // for 2.
    EXPECT_EQ(describeTotals(LineTotals::of(counters)),
              "2 packets (read 1, write 1, stat 0), 10 bytes in, 140 out; faults: none");
    const LineTotals before = LineTotals::of(counters);
    counters.fault(LineFault::BadBlock, {});
    counters.fault(LineFault::WriteRefusedProtected, {});
    // since() subtracts the earlier snapshot, so every count that did not move shows 0. The faults
    // are listed in the summary's own order, not in the order they were recorded.
    EXPECT_EQ(describeTotals(LineTotals::of(counters).since(before)),
              "0 packets (read 0, write 0, stat 0), 0 bytes in, 0 out; faults: write_protected 1, "
              "bad_block 1");
}

}  // namespace
}  // namespace corvid
