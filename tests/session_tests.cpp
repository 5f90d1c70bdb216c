/*
 * Tests the serving session's timing and behaviour: first the pure decisions of whether a tick has
 * work and when the next tick falls, then ServingSession itself on a fake clock with a scripted
 * port and device. make() builds the session, opens ttyUSB0 and starts it; runUntil() wakes the
 * session whenever it asks, as a front end would; settle() runs out start-up's 300 empty polls so
 * the session is at rest. The cases cover resting and waking, serving one packet per tick,
 * dropping partial and bad packets, low latency, port errors and reconnects, mounts, protection
 * and image history. DataPhaseTest runs the wait for a write's data block both polled and with low
 * latency, covering its deadline and the drive and port changes held back until it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/packet.h"
#include "core/session/serving_session.h"
#include "core/session/session_drive_control.h"
#include "core/session/tick_decision.h"
#include "recorders.h"
#include "scripted_device.h"
#include "temp_image.h"
#include "wire_bytes.h"

namespace corvid {
namespace {

using testing::bytesOf;

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::RecordingDisplay;
using testing::RecordingEvents;
using testing::ScriptedDevice;
using testing::ScriptedPort;
using Bytes = std::vector<std::uint8_t>;
using ms = std::chrono::milliseconds;

// ---- The decisions ----------------------------------------------------------------------

TEST(TickDecisionTest, TheTickRunsOnlyWhileItHasWork) {
    struct Row {
        const char* what;
        PollerState state;
        bool runs;
    };
    // The PollerState fields, as the rows use them: bytes have arrived, bytes of a packet held,
    // empty polls counted, a port error waiting. The tick stops only when nothing is pending and
    // 300 or more empty polls have been counted; at 298 or 299 the 300th poll is still due, so it
    // runs.
    const Row rows[] = {
        {"at rest: lamps grey, nothing arriving", {false, 0, 300, false}, false},
        {"at rest long after the idle action", {false, 0, 301, false}, false},
        {"after start-up, before the idle action", {false, 0, 0, false}, true},
        {"the 299th empty poll is still to come", {false, 0, 298, false}, true},
        {"the 300th empty poll is still to come", {false, 0, 299, false}, true},
        {"bytes arrived at rest", {true, 0, 300, false}, true},
        {"a packet is half received at rest", {false, 4, 300, false}, true},
        {"a packet is one byte short", {false, 9, 301, false}, true},
        {"a port error waits to be shown at rest", {false, 0, 300, true}, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tickHasWork(row.state), row.runs) << row.what;
    }
}

TEST(TickDecisionTest, TicksKeepToOneGrid) {
    struct Row {
        const char* what;
        ms epoch;
        ms after;
        ms next;
    };
    // The next tick is the first grid point strictly after after, with points at epoch plus
    // multiples of 10 ms; e.g. epoch 3, after 5004: 5001 ms past the epoch gives 500 whole steps,
    // so the next is 3 + 501 × 10 = 5013. A time before the epoch gives the epoch itself.
    const Row rows[] = {
        {"just after the epoch", 0ms, 0ms, 10ms},
        {"between two grid points", 0ms, 4ms, 10ms},
        {"on a grid point: the next one", 0ms, 10ms, 20ms},
        {"an offset epoch", 3ms, 5004ms, 5013ms},
        {"before the epoch", 100ms, 40ms, 100ms},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(nextGridTick(row.epoch, row.after), row.next) << row.what;
    }
}

// ---- The session on the fake clock ------------------------------------------------------

class SessionTest : public ::testing::Test {
  protected:
    void make(SessionOptions options = {}) {
        // The session reads its time from the fake clock, and the options pick polled or
        // low-latency serving.
        session = std::make_unique<ServingSession>(
            device, display, events, [this] { return ServingSession::Time(clock.now()); }, options);
        session->openPort("ttyUSB0", 403200, FailureReport::Silent);
        session->start();
        // Start-up's own events are cleared so each test sees only what follows.
        events.trace.clear();
    }

    // Runs the loop as a front end would, up to `until`: wakes whenever the session asks.
    // Returns the times of the ticks.
    std::vector<ms> runUntil(ms until) {
        const std::vector<ms> ticks = testing::runSessionUntil(*session, clock, until);
        // The clock is moved to until even when the session went to rest before it.
        clock.advanceTo(until);
        return ticks;
    }

    // Bytes arrive now and the port says so.
    void arrive(const Bytes& bytes) {
        port.arrive(bytes);
        session->portReadable();
    }

    // Start-up's 300 empty polls run out: the lamps are grey and the tick stops.
    void settle() {
        // 3100 ms is past the 300 ticks, 10 ms apart, that start-up runs.
        runUntil(clock.now() + 3100ms);
        ASSERT_FALSE(session->nextWakeAt().has_value()) << "not at rest";
        events.trace.clear();
        port.clearWrites();
    }

    const Bytes stat = bytesOf(CommandPacket::make("STAT", 0, 0));
    FakeClock clock;
    ScriptedPort port{clock};
    ScriptedDevice device{port};
    RecordingDisplay display;
    RecordingEvents events;
    std::unique_ptr<ServingSession> session;
};

TEST_F(SessionTest, AfterStartUpTheTickRunsThreeHundredTimesThenRests) {
    make();
    const std::vector<ms> ticks = runUntil(60s);
    // Ticks at 10, 20 … 3000 ms, then nothing.
    ASSERT_EQ(ticks.size(), 300u) << "one tick per 10 ms until the idle action";
    EXPECT_EQ(ticks.front(), 10ms);
    EXPECT_EQ(ticks.back(), 3000ms);
    EXPECT_FALSE(session->nextWakeAt().has_value()) << "at rest nothing is due";
    EXPECT_EQ(session->activity().lamp(Lamp::SerialRcv), LampColour::Grey);
}

TEST_F(SessionTest, APacketArrivingAtRestIsServedAtTheNextGridTick) {
    make();
    settle();
    clock.advanceTo(5003ms);
    arrive(stat);
    // Bytes at 5003 are served at 5010, the next point of the grid begun at start, not 10 ms after
    // they came.
    ASSERT_EQ(session->nextWakeAt(), ServingSession::Time(5010ms)) << "the steady timer's tick";
    runUntil(5010ms);
    EXPECT_EQ(port.sent(), bytesOf(CommandPacket::make("STAT", 0, 0)));
    EXPECT_EQ(session->activity().lamp(Lamp::SerialRcv), LampColour::Lime);

    // The quiet count runs to the idle action again, then the tick stops.
    const std::vector<ms> ticks = runUntil(20s);
    ASSERT_EQ(ticks.size(), 300u);
    // 300 more ticks from 5020 to 5010 + 300 × 10 = 8010 ms; the last one turns the lamp grey and
    // the tick stops.
    EXPECT_EQ(ticks.back(), 8010ms);
    EXPECT_EQ(session->activity().lamp(Lamp::SerialRcv), LampColour::Grey);
    EXPECT_FALSE(session->nextWakeAt().has_value());
}

TEST_F(SessionTest, TheIdleActionComesAtExactlyTheThreeHundredthEmptyPoll) {
    make();
    settle();
    clock.advanceTo(1000s);
    arrive(stat);
    runUntil(1000010ms);
    ASSERT_EQ(session->activity().lamp(Lamp::SerialRcv), LampColour::Lime);
    // 299 empty polls after the served packet leave the lamp lit and the tick running.
    runUntil(1000010ms + 299 * 10ms);
    EXPECT_EQ(session->activity().lamp(Lamp::SerialRcv), LampColour::Lime) << "299 empty polls";
    EXPECT_TRUE(session->ticking());
    display.calls.clear();
    runUntil(1000010ms + 300 * 10ms);
    EXPECT_EQ(session->activity().lamp(Lamp::SerialRcv), LampColour::Grey) << "the 300th";
    EXPECT_FALSE(session->ticking());
    // The only display change at the 300th poll is the receive lamp going grey.
    EXPECT_EQ(display.calls, std::vector<std::string>{"lamp SerialRcv grey"});
}

TEST_F(SessionTest, UnderTrafficEveryPacketIsServedOnePerTick) {
    make();
    settle();
    clock.advanceTo(4000ms);
    // Two packets and half of a third at once: one packet per tick, the half dropped by the
    // first tick that finds nothing new.
    Bytes burst = stat;
    burst.insert(burst.end(), stat.begin(), stat.end());
    // Two whole STAT packets followed by the first 5 bytes of a third.
    burst.insert(burst.end(), stat.begin(), stat.begin() + 5);
    arrive(burst);
    const std::vector<ms> ticks = runUntil(4030ms);
    // 4010 and 4020 serve one packet each; 4030 still has the 5 bytes, and the tick after it finds
    // nothing new.
    EXPECT_EQ(ticks, (std::vector<ms>{4010ms, 4020ms, 4030ms}));
    EXPECT_EQ(events.trace, (std::vector<std::string>{"received STAT", "reply STAT 0",
                                                      "received STAT", "reply STAT 0"}));
    runUntil(4040ms);
    // 4040 finds no more bytes and drops the 5 it holds.
    EXPECT_EQ(events.trace.back(), "dropped cut 5");

    // A request every 100 ms keeps the tick running; each is answered at its next tick.
    port.clearWrites();
    // A STAT arrives 3 ms after each 100 ms from 4103 to 6003; each gap is 10 polls, far short of
    // 300, so the tick never stops and all 20 are answered.
    for (int i = 1; i <= 20; ++i) {
        runUntil(4000ms + i * 100ms + 3ms);
        arrive(stat);
    }
    runUntil(6200ms);
    EXPECT_EQ(port.writes().size(), 20u);
    EXPECT_TRUE(session->ticking());
}

TEST_F(SessionTest, APartPacketAtRestIsDroppedByTheFirstQuietTickAndTheTickStops) {
    make();
    settle();
    clock.advanceTo(7001ms);
    arrive(Bytes(stat.begin(), stat.begin() + 4));
    const std::vector<ms> ticks = runUntil(60s);
    // The remnant does not start the 300-poll count again: one tick takes the 4 bytes, the next
    // drops them, and the session rests.
    EXPECT_EQ(ticks, (std::vector<ms>{7010ms, 7020ms})) << "one tick reads, the next drops";
    EXPECT_EQ(events.trace, std::vector<std::string>{"dropped cut 4"});
    EXPECT_TRUE(port.writes().empty());
}

TEST_F(SessionTest, ABadPacketAtRestDoesNotKeepTheTickRunning) {
    make();
    settle();
    Bytes bad = stat;
    // Flipping every bit of byte 9 spoils the packet's checksum.
    bad[9] ^= 0xFF;
    clock.advanceTo(9000ms);
    arrive(bad);
    const std::vector<ms> ticks = runUntil(60s);
    // The bad packet, like the partial one, leaves the session at rest after a single empty poll,
    // and the lamp stays grey.
    EXPECT_EQ(ticks, (std::vector<ms>{9010ms, 9020ms})) << "the packet, then one empty poll";
    EXPECT_EQ(events.trace, std::vector<std::string>{"dropped bad checksum 10"});
    EXPECT_EQ(session->activity().lamp(Lamp::SerialRcv), LampColour::Grey);
}

TEST_F(SessionTest, LowLatencyServesAtOnceAndKeepsTheQuietLineRules) {
    // With low latency the packet is served as soon as the port reports it is readable, without
    // waiting for a tick.
    make({.syncWrites = false, .lowLatency = true});
    settle();
    clock.advanceTo(5003ms);
    arrive(stat);
    EXPECT_EQ(port.sent(), stat) << "served as the last byte is read";

    // Half a packet: the tick after it is not an empty poll, the one after that drops it.
    clock.advanceTo(8000s);
    settle();
    arrive(Bytes(stat.begin(), stat.begin() + 4));
    EXPECT_TRUE(session->ticking());
    const ms since = clock.now();
    const std::vector<ms> ticks = runUntil(since + 60s);
    // One tick that is not an empty poll, then one that drops the 4 bytes.
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(events.trace, std::vector<std::string>{"dropped cut 4"});
}

TEST_F(SessionTest, APortErrorIsShownOnceEvenAtRestAndTicksServeWhileItIsShown) {
    make();
    settle();
    // Opens of ttyUSB7 fail while it is in the failing list.
    device.failing = {"ttyUSB7"};
    clock.advanceTo(4000ms);
    // A Message failure needs a tick to show it, so the session ticks even from rest.
    EXPECT_FALSE(session->openPort("ttyUSB7", 9600, FailureReport::Message).ok());
    EXPECT_TRUE(session->ticking()) << "the message needs a tick";

    // The port comes good while the box is open: a request is served by a nested tick.
    events.whileMessageShown = [this] {
        device.failing.clear();
        session->openPort("ttyUSB7", 9600, FailureReport::Message);
        arrive(stat);
        runUntil(clock.now() + 10ms);
    };
    runUntil(6000ms);
    // The error is shown once only.
    EXPECT_EQ(events.messages,
              std::vector<std::string>{"COM Port error. Baud rate may not be supported."});
    EXPECT_EQ(port.sent(), stat);
}

TEST_F(SessionTest, ALostPortIsClosedAndTriedAgainOnceASecondUntilItIsBack) {
    make();
    settle();
    clock.advanceTo(5000ms);
    // The device goes away and every reopen of ttyUSB0 fails until failing is cleared.
    device.pullOut();
    device.failing = {"ttyUSB0"};
    session->portReadable();  // the port announces its failure
    EXPECT_FALSE(session->portOpen());
    EXPECT_TRUE(session->reconnecting());
    EXPECT_EQ(events.trace, std::vector<std::string>{"port Lost ttyUSB0"});
    // The first retry is one second after the loss.
    EXPECT_EQ(session->nextWakeAt(), ServingSession::Time(6000ms));

    const std::size_t opensBefore = device.opens.size();
    runUntil(8500ms);
    // One attempt per second while it keeps failing.
    EXPECT_EQ(device.opens.size(), opensBefore + 3) << "at 6, 7 and 8 s, never in a busy loop";
    EXPECT_EQ(session->nextWakeAt(), ServingSession::Time(9000ms));

    device.failing.clear();
    runUntil(9000ms);
    EXPECT_TRUE(session->portOpen());
    EXPECT_FALSE(session->reconnecting());
    // The port comes back under its old name and rate.
    EXPECT_EQ(device.opens.back(), (ScriptedDevice::Open{"ttyUSB0", 403200}));
    EXPECT_EQ(events.trace.back(), "port Reopened ttyUSB0");
    EXPECT_TRUE(events.messages.empty()) << "a lost port shows no port error";
    EXPECT_FALSE(session->nextWakeAt().has_value()) << "back at rest";

    arrive(stat);
    runUntil(9010ms);
    EXPECT_EQ(port.sent(), stat);
}

TEST_F(SessionTest, AChoiceOfPortEndsTheReconnectsAndALostPortIsSeenByATick) {
    make();
    device.pullOut();
    // Nothing calls portReadable here: the tick at 10 ms finds the port lost on its own.
    runUntil(10ms);
    EXPECT_EQ(events.trace, std::vector<std::string>{"port Lost ttyUSB0"});
    EXPECT_TRUE(session->reconnecting());
    // Choosing another port stops the reconnects to the old one.
    session->openPort("ttyUSB1", 9600, FailureReport::Message);
    EXPECT_FALSE(session->reconnecting());
    runUntil(10s);
    EXPECT_EQ(device.opens.back(), (ScriptedDevice::Open{"ttyUSB1", 9600}))
        << "the old port is not tried again";
    session->closePort();
    EXPECT_FALSE(session->portOpen());
}

TEST_F(SessionTest, MountsAndUnmountsAreReported) {
    testing::TempDir dir;
    make();
    ASSERT_TRUE(session->mount(MountRequest::byName(2, dir.makeImage("a.dsk", 1000))).mounted);
    EXPECT_FALSE(session->mount(MountRequest::byName(1, dir.path() / "missing.dsk")).mounted);
    // The failed mount and the unmount of the empty drive 3 report nothing, and unmountAll reports
    // only drive 2.
    session->unmount(3);
    session->unmountAll();
    EXPECT_EQ(events.trace, (std::vector<std::string>{"mounted 2", "unmounted 2"}));
    EXPECT_EQ(session->drives().loadedMask(), 0);
}

TEST_F(SessionTest, FinishingClosesEverythingAndNothingIsMountedAfter) {
    testing::TempDir dir;
    make();
    const auto image = dir.makeImage("a.dsk", 1000);
    ASSERT_TRUE(session->mount(MountRequest::byName(2, image)).mounted);
    // finish() unmounts every drive, then closes the port, in that order in the trace.
    session->finish();
    EXPECT_EQ(session->drives().loadedMask(), 0);
    EXPECT_FALSE(session->portOpen());
    // Work a remote view queued before the end, arriving after it, by path and by open file.
    const MountResult byPath = session->mount(MountRequest::byName(0, image));
    const MountResult byFile =
        session->mount(MountRequest::opened(1, testing::openedImage(image), image, false));
    EXPECT_FALSE(byPath.mounted);
    EXPECT_FALSE(byFile.mounted);
    EXPECT_EQ(byFile.error, "The server is closing; no image is mounted now.");
    EXPECT_EQ(session->drives().loadedMask(), 0);
    EXPECT_EQ(events.trace,
              (std::vector<std::string>{"mounted 2", "unmounted 2", "port Closed ttyUSB0"}));
}

TEST_F(SessionTest, ProtectionIsSetAtMountChangedWhileMountedAndReported) {
    testing::TempDir dir;
    make();
    const auto image = dir.makeImage("a.dsk", 1000);
    ASSERT_TRUE(session->mount(MountRequest::byName(0, image, true)).writeProtected);
    EXPECT_TRUE(session->drives().isProtected(0));
    EXPECT_EQ(session->drives().mountedPath(0), image);
    EXPECT_TRUE(session->setProtected(0, false));
    EXPECT_FALSE(session->drives().isProtected(0));
    EXPECT_FALSE(session->setProtected(1, true)) << "an empty drive has nothing to protect";
    session->unmount(0);
    EXPECT_EQ(events.trace,
              (std::vector<std::string>{"mounted 0", "protected 0 off", "unmounted 0"}));
    EXPECT_TRUE(session->drives().mountedPath(0).empty());
}

TEST_F(SessionTest, WritesOverTheLineBecomeACheckpointWhenTheLampsGoGreyAndARevertIsADiskChange) {
    testing::TempDir dir;
    make();
    settle();
    const auto image = dir.makeImage("a.dsk", 77 * 4384);
    const Bytes before = testing::readWholeFile(image);
    ASSERT_TRUE(session->mount(MountRequest::byName(1, image)).mounted);
    // A history starts with one checkpoint at mount.
    ASSERT_TRUE(session->drives().keepsHistory(1));
    SessionDriveControl control(*session, 4);
    ASSERT_EQ(control.history(1).checkpoints.size(), 1u);
    const std::uint64_t mounted = control.history(1).checkpoints[0].id;

    const Bytes data(4384, 0x5A);
    // A write request for drive 1, track 9, followed by its data block.
    arrive(bytesOf(
        encodeTrackRequest(TrackCommand::Write, {.driveNum = 1, .trackNum = 9, .trackLen = 4384})));
    port.arrive(testing::blockOf(data));
    runUntil(clock.now() + 100ms);
    ASSERT_NE(testing::readWholeFile(image), before) << "the track was written";
    // While the line is busy the write joins the mount checkpoint instead of starting a new one.
    ASSERT_EQ(control.history(1).checkpoints.size(), 1u) << "no checkpoint while busy";
    EXPECT_EQ(control.history(1).checkpoints[0].writes.size(), 1u);

    // Once the lamps go grey a Quiet checkpoint closes the writes.
    runUntil(clock.now() + 3100ms);
    const DriveHistory after = control.history(1);
    ASSERT_EQ(after.checkpoints.size(), 2u) << "the grey lamps made a checkpoint";
    EXPECT_EQ(after.checkpoints[1].reason, CheckpointReason::Quiet);
    const Bytes written = testing::readWholeFile(image);

    events.trace.clear();
    const std::uint64_t changesBefore = control.changeCount();
    // Reverting to the mount checkpoint restores the file's bytes and adds a Reverted checkpoint,
    // reported like a disk change.
    const HistoryOutcome reverted = control.revert(1, mounted);
    ASSERT_TRUE(reverted.ok) << reverted.error;
    EXPECT_EQ(testing::readWholeFile(image), before);
    EXPECT_EQ(events.trace,
              (std::vector<std::string>{"reverted 1 to " + std::to_string(reverted.checkpoint)}));
    EXPECT_EQ(control.history(1).checkpoints.back().reason, CheckpointReason::Reverted);
    // 77 × 4384 bytes gives tracks 0 to 76, as at a mount.
    EXPECT_EQ(session->activity().maxTrack(1), 76) << "the gauge follows the image as at a mount";
    EXPECT_GE(control.changeCount(), changesBefore);
    // Reverting to the Quiet checkpoint brings the written bytes back.
    ASSERT_TRUE(control.revert(1, after.checkpoints[1].id).ok) << "the revert is undone";
    EXPECT_EQ(testing::readWholeFile(image), written);

    const HistoryOutcome refused = control.revert(7, 1);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "there is no drive 7");
    std::string error;
    ASSERT_TRUE(
        control.mount(MountRequest::opened(2, ImageFile::open(image, error), image, false, true))
            .ok)
        << error;
    EXPECT_TRUE(control.drives()[2].scratch);
    EXPECT_FALSE(control.drives()[2].keepsHistory);
    EXPECT_TRUE(control.drives()[1].keepsHistory);
}

TEST_F(SessionTest, HistoriesCanBeTurnedOff) {
    testing::TempDir dir;
    make();
    // Turned off before the mount, so the drive starts with no history and a checkpoint is
    // refused.
    session->keepHistories(false);
    const auto image = dir.makeImage("a.dsk", 1000);
    ASSERT_TRUE(session->mount(MountRequest::byName(0, image)).mounted);
    EXPECT_FALSE(session->drives().keepsHistory(0));
    EXPECT_FALSE(session->checkpoint(0).ok);
}

// ---- The data phase ---------------------------------------------------------------------

// A write accepted on drive 0, its block still to come: the session's loop runs on, the
// block is taken as it comes, the deadline and every status as the one read of it had them.
class DataPhaseTest : public SessionTest, public ::testing::WithParamInterface<bool> {
  protected:
    // One track's length; the image holds 77 of them.
    static constexpr int kLength = 4384;

    void SetUp() override {
        // The parameter chooses polled or low-latency serving.
        make({.lowLatency = GetParam()});
        image = dir.makeImage("disk.dsk", 77 * kLength);
        ASSERT_TRUE(session->mount(MountRequest::byName(0, image)).mounted);
        settle();
        // 20003 ms, 3 ms past a grid point, so a polled reply comes at the next tick.
        clock.advanceTo(20003ms);
    }

    // The "WRIT" for drive 0, track 5 arrives; returns when its reply went out.
    ms acceptWrite() {
        arrive(testing::trackPacket("WRIT", 0, 5, kLength));
        // With low latency the reply went out inside arrive(); polled, the next tick sends it.
        if (port.writes().empty()) {
            runUntil(std::chrono::duration_cast<ms>(*session->nextWakeAt()));  // the tick
        }
        EXPECT_EQ(port.writes().size(), 1u);
        EXPECT_EQ(port.writes().front(), testing::packetBytes("WRIT", 0, 0));
        EXPECT_TRUE(session->exchangeInProgress());
        // The time of the WRIT reply, from which each deadline counts.
        return port.writeTimes().front();
    }
    Bytes track(std::uint8_t seed) const {
        Bytes data(kLength);
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Byte i is seed + 7i taken to 8 bits, so each seed gives a distinct track.
            data[i] = static_cast<std::uint8_t>(seed + i * 7);
        }
        return data;
    }
    Bytes trackInImage() const {
        const Bytes all = testing::readWholeFile(image);
        // Track 5 spans bytes 5 × 4384 to 6 × 4384.
        return Bytes(all.begin() + 5 * kLength, all.begin() + 6 * kLength);
    }
    // The "WSTA" reply and when it went out.
    std::pair<Bytes, ms> status() const {
        // Exactly two writes are expected: the reply to WRIT and then WSTA.
        EXPECT_EQ(port.writes().size(), 2u);
        if (port.writes().size() != 2) {
            return {};
        }
        return {port.writes()[1], port.writeTimes()[1]};
    }

    testing::TempDir dir;
    std::filesystem::path image;
};

TEST_P(DataPhaseTest, TheBlockIsTakenAsItComesAndTheDeadlineIsTheReadsOwn) {
    struct Piece {
        ms after;  // since the "WRIT" reply
        std::size_t bytes;
        // The port says so as the bytes come; else only the loop's next wake finds them.
        bool announced = true;
    };
    struct Row {
        const char* what;
        std::vector<Piece> pieces;
        std::uint16_t status;
        ms answeredAfter;
    };
    // The 4384 track bytes plus the 2 more that blockOf adds.
    constexpr std::size_t kBlock = kLength + 2;
    const Row rows[] = {
        {"whole at once", {{0ms, kBlock}}, 0, 0ms},
        {"in pieces across many ticks",
         {{3ms, 1}, {100ms, 2000}, {2501ms, 2000}, {3007ms, 387}},
         0,
         3007ms},
        {"late but inside the deadline", {{4999ms, kBlock}}, 0, 4999ms},
        {"the last byte at the deadline itself",
         {{1000ms, 100}, {5000ms, kBlock - 100, false}},
         0,
         5000ms},
        {"never", {}, 2, 5000ms},
        {"one byte short", {{40ms, kBlock - 1}}, 2, 5000ms},
        {"after the deadline", {{5001ms, kBlock}}, 2, 5000ms},
    };
    std::uint8_t seed = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        port.clearWrites();
        // Bytes a row left queued must not reach the next row.
        port.dropQueued();
        const Bytes before = trackInImage();
        const Bytes block = testing::blockOf(track(seed++));
        const ms replyAt = acceptWrite();
        std::size_t sent = 0;
        for (const Piece& piece : row.pieces) {
            // These bytes are set to appear at their time without the port saying so; only the
            // loop's next wake finds them.
            if (!piece.announced) {
                port.arriveAt(
                    replyAt + piece.after,
                    Bytes(block.begin() + static_cast<std::ptrdiff_t>(sent),
                          block.begin() + static_cast<std::ptrdiff_t>(sent + piece.bytes)));
                sent += piece.bytes;
                continue;
            }
            runUntil(replyAt + piece.after);
            if (piece.after > 5000ms) {
                break;
            }
            // Meanwhile the loop is free: nothing is due beyond the deadline, and the
            // drives answer as ever.
            if (session->exchangeInProgress()) {
                // While waiting, the session still asks to wake no later than the deadline.
                ASSERT_TRUE(session->nextWakeAt().has_value());
                EXPECT_LE(*session->nextWakeAt(), ServingSession::Time(replyAt + 5000ms));
                EXPECT_TRUE(session->drives().isLoaded(0));
            }
            arrive(Bytes(block.begin() + static_cast<std::ptrdiff_t>(sent),
                         block.begin() + static_cast<std::ptrdiff_t>(sent + piece.bytes)));
            sent += piece.bytes;
        }
        runUntil(replyAt + 6000ms);
        const auto [reply, at] = status();
        EXPECT_EQ(reply, testing::packetBytes("WSTA", row.status, 0));
        EXPECT_EQ(at - replyAt, row.answeredAfter);
        EXPECT_FALSE(session->exchangeInProgress());
        // Status 0 leaves this row's track in the image; status 2 leaves the image as before the
        // write.
        EXPECT_EQ(trackInImage(), row.status == 0 ? track(seed - 1) : before);
        // Bytes that come after a status 2 are not taken as the block: nothing more is written,
        // and they are dropped.
        if (row.answeredAfter == 5000ms && !row.pieces.empty() &&
            row.pieces.back().after > 5000ms) {
            arrive(Bytes(block.begin() + static_cast<std::ptrdiff_t>(sent), block.end()));
            runUntil(clock.now() + 100ms);
            EXPECT_EQ(port.writes().size(), 2u) << "bytes after the deadline are no block";
            EXPECT_EQ(events.trace.back().rfind("dropped", 0), 0u) << events.trace.back();
        }
        // Time for the lamps to go grey before the next row.
        runUntil(clock.now() + 4000ms);
        events.trace.clear();
    }
}

TEST_P(DataPhaseTest, DriveChangesAskedDuringTheWaitTakeEffectOnceItIsAnswered) {
    SessionDriveControl control(*session, kDriveSlots);
    const auto other = dir.makeImage("other.dsk", 77 * kLength);
    const Bytes block = testing::blockOf(track(9));
    acceptWrite();
    runUntil(clock.now() + 1000ms);

    // The page and the window ask; the drive keeps its image, unchanged, meanwhile.
    bool protectedThen = false;
    // Drive 0 is busy, so this waits; direct changes to it are refused meanwhile.
    session->whenDriveFree(0, [&] { protectedThen = session->setProtected(0, true); });
    // The control's unmount is accepted while it waits too.
    EXPECT_TRUE(control.unmount(0).ok);
    session->whenDriveFree(
        0, [&] { EXPECT_TRUE(session->mount(MountRequest::byName(0, other)).mounted); });
    EXPECT_FALSE(session->mount(MountRequest::byName(0, other)).mounted)
        << "never mounted half-way through";
    EXPECT_FALSE(session->setProtected(0, false));
    EXPECT_FALSE(session->revert(0, 1).ok);
    bool drive1Changed = false;
    // Drive 1 is not in the exchange, so its action runs at once.
    session->whenDriveFree(1, [&] { drive1Changed = true; });
    EXPECT_TRUE(drive1Changed) << "another drive is not held up";
    EXPECT_EQ(session->drives().mountedPath(0), image);
    EXPECT_FALSE(session->drives().isProtected(0));
    EXPECT_EQ(control.drives()[0].image, std::optional<std::string>("disk.dsk"))
        << "the page's list answers during the wait";
    runUntil(clock.now() + 1000ms);
    EXPECT_TRUE(session->exchangeInProgress());

    // With the block in, WSTA goes out, then the held actions run in the order asked.
    arrive(block);
    EXPECT_EQ(status().first, testing::packetBytes("WSTA", 0, 0));
    EXPECT_EQ(trackInImage(), track(9)) << "the track went to the image the write was for";
    EXPECT_TRUE(protectedThen);
    EXPECT_EQ(session->drives().mountedPath(0), other)
        << "in the order asked: protect, unmount, mount";
    const std::vector<std::string> expected = {"reply WSTA 0", "protected 0 on", "unmounted 0",
                                               "mounted 0"};
    // The trace is compared from the status reply onward.
    const auto from = std::find(events.trace.begin(), events.trace.end(), "reply WSTA 0");
    ASSERT_NE(from, events.trace.end());
    EXPECT_EQ(std::vector<std::string>(from, events.trace.end()), expected);
}

TEST_P(DataPhaseTest, APortChangeAskedDuringTheWaitComesAfterTheStatus) {
    acceptWrite();
    runUntil(clock.now() + 300ms);
    // Both the queued open and the close wait for the exchange to end.
    session->whenPortFree([&] { session->openPort("ttyUSB1", 9600, FailureReport::Silent); });
    session->closePort();
    EXPECT_EQ(device.opens.size(), 1u) << "the port stays as it is meanwhile";
    EXPECT_TRUE(session->portOpen());
    runUntil(clock.now() + 10s);
    // No block came, so the deadline gives status 2, sent on ttyUSB0.
    EXPECT_EQ(status().first, testing::packetBytes("WSTA", 2, 0))
        << "answered on the port it was asked on";
    ASSERT_EQ(device.opens.size(), 2u);
    EXPECT_EQ(device.opens.back().name, "ttyUSB1");
    // The close was asked after the port change, so it runs last.
    EXPECT_FALSE(session->portOpen()) << "then closed, as asked after the change";
}

TEST_P(DataPhaseTest, APortLostOrClosedForGoodEndsTheWaitWithStatus2) {
    const Bytes before = trackInImage();
    acceptWrite();
    bool ran = false;
    session->whenDriveFree(0, [&] { ran = true; });
    // Losing the port ends the wait at once; the held drive action runs, and the track is left
    // unchanged.
    device.pullOut();
    session->portReadable();
    EXPECT_FALSE(session->exchangeInProgress());
    EXPECT_TRUE(ran);
    EXPECT_EQ(trackInImage(), before);

    // The end of serving does not wait for a block that might never come; it is answered.
    session->openPort("ttyUSB0", 403200, FailureReport::Silent);
    port.clearWrites();
    acceptWrite();
    // finish() answers the waiting write with status 2 before it unmounts.
    session->finish();
    EXPECT_EQ(status().first, testing::packetBytes("WSTA", 2, 0));
    EXPECT_FALSE(session->drives().isLoaded(0));
    EXPECT_EQ(trackInImage(), before);
}

TEST_P(DataPhaseTest, ASlowLineGetsTwiceItsBlocksTimeOnTheLine) {
    struct Row {
        std::int32_t baud;
        int length;
        std::optional<ms> lastByteAfter;  // none: the block never comes
        std::uint16_t status;
        ms answeredAfter;
    };
    // The deadline is the larger of 5000 ms and twice the block's time on the line, at 10 bits a
    // byte, rounded up; e.g. 9600 baud, 8192 bytes: 8194 × 10 / 9600 = 8535.4 ms, doubled 17070.8,
    // so 17071.
    const Row rows[] = {
        // Fast lines: 5000 ms, as ever.
        {403200, 8192, 4999ms, 0, 4999ms},
        {403200, 8192, std::nullopt, 2, 5000ms},
        {460800, 4384, std::nullopt, 2, 5000ms},
        {38400, 8192, std::nullopt, 2, 5000ms},  // 2134 ms on the line
        {9600, 128, std::nullopt, 2, 5000ms},    // 135 ms on the line
        // Slow lines: twice the block's time, 10 bits a byte, to the next millisecond.
        {9600, 8192, 8536ms, 0, 8536ms},  // 8194 bytes take 8535.4 ms
        {9600, 8192, 17070ms, 0, 17070ms},
        {9600, 8192, std::nullopt, 2, 17071ms},
        {9600, 4384, std::nullopt, 2, 9138ms},  // 4386 bytes: 4568.75 ms
        {19200, 8192, std::nullopt, 2, 8536ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.baud) + " baud, " + std::to_string(row.length) + " bytes");
        // Reopening at the row's rate sets the line speed the deadline is worked out from.
        session->openPort("ttyUSB0", row.baud, FailureReport::Silent);
        port.clearWrites();
        port.dropQueued();
        arrive(testing::trackPacket("WRIT", 0, 1, row.length));
        if (port.writes().empty()) {
            runUntil(std::chrono::duration_cast<ms>(*session->nextWakeAt()));
        }
        ASSERT_EQ(port.writes().size(), 1u);
        const ms replyAt = port.writeTimes().front();
        const Bytes block = testing::blockOf(Bytes(static_cast<std::size_t>(row.length), 0x5A));
        if (row.lastByteAfter) {
            // All but the last byte arrive 1 ms early, so the last byte alone decides whether the
            // block is in time.
            runUntil(replyAt + *row.lastByteAfter - 1ms);
            arrive(Bytes(block.begin(), block.end() - 1));
            runUntil(replyAt + *row.lastByteAfter);
            arrive(Bytes(block.end() - 1, block.end()));
        }
        runUntil(replyAt + 20s);
        const auto [reply, at] = status();
        EXPECT_EQ(reply, testing::packetBytes("WSTA", row.status, 0));
        EXPECT_EQ(at - replyAt, row.answeredAfter);
        runUntil(clock.now() + 4s);
    }
}

// Every DataPhaseTest runs twice, named Polled and LowLatency.
INSTANTIATE_TEST_SUITE_P(Receive, DataPhaseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "LowLatency" : "Polled");
                         });

}  // namespace
}  // namespace corvid
