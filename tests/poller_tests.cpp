/*
 * Drives the server's poller through a scripted port and fake clock, checking how it assembles
 * ten-byte packets, answers them and sets the lamps. tick takes at most one packet from the port
 * per call. It keeps a partial packet only while bytes keep arriving and drops it after a tick
 * with none. It also counts empty polls up to 301, greying lamps at the 300th. receive serves
 * every complete packet at once. A port error raised on the poller is shown once at the next tick,
 * which then reads nothing.
 */
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace corvid {
namespace {

using testing::bytesOf;

using testing::ServerTest;
using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;

class PollerTest : public ServerTest {};

// The reply's second parameter is the mounted-slot mask, one bit per slot, and its first parameter
// is zero.
Bytes statReply(std::uint16_t mask) {
    return bytesOf(CommandPacket::make("STAT", 0, mask));
}

// Images in slots 0 and 2 give mask 0b101 = 5. The reply's checksum is 0x0141, and the valid
// request turns the receive lamp lime.
TEST_F(PollerTest, AnswersStatWithTheSlotMask) {
    mountImage(0, 1000);
    mountImage(2, 1000);
    request("STAT", 0x0000, 0);
    server.poller.tick();
    ASSERT_EQ(port.writes().size(), 1u);
    EXPECT_EQ(port.writes()[0],
              (Bytes{0x53, 0x54, 0x41, 0x54, 0x00, 0x00, 0x05, 0x00, 0x41, 0x01}));
    EXPECT_EQ(server.indicators.lamp(Lamp::SerialRcv), LampColour::Lime);
}

// The low byte of the request's first parameter picks the drive whose panel shows the track, and
// its high byte drives the head lamp: 0x0102 lights it red and 0x0002 greys it. With only slot 2
// mounted, the reply mask is 0x0004.
TEST_F(PollerTest, StatShowsTheReportedDriveBeforeReplying) {
    mountImage(2, 300000);
    request("STAT", 0x0102, 77);
    server.poller.tick();
    EXPECT_EQ(server.indicators.panel(2).trackText(), "77");
    EXPECT_EQ(server.indicators.lamp(enableLamp(2)), LampColour::Red);
    EXPECT_EQ(server.indicators.lamp(headLamp(2)), LampColour::Red) << "head status 256";
    EXPECT_EQ(server.indicators.panel(2).caption(), "Track") << "STAT never shows blocks";

    request("STAT", 0x0002, 5);
    server.poller.tick();
    EXPECT_EQ(server.indicators.lamp(headLamp(2)), LampColour::Grey) << "head status 0";
    EXPECT_EQ(port.writes().back(), statReply(0x0004));

    // The display changes before the reply goes out.
    EXPECT_EQ(events.trace.back(), "reply STAT 4");
}

// An out-of-range drive and track still get a reply; with nothing mounted the mask is 0.
TEST_F(PollerTest, StatWithNoImagesRepliesZero) {
    request("STAT", 0x00FF, 0xFFFF);
    server.poller.tick();
    EXPECT_EQ(port.writes().back(), statReply(0));
}

// In the last part, the 6 stale bytes plus the first 4 of the new packet form one 10-byte packet
// that fails its checksum. The next tick picks up the remaining 6, and the quiet tick after that
// drops them, so only the later request is answered.
TEST_F(PollerTest, AssemblesPacketsAcrossTicksAndDropsCutOnes) {
    mountImage(0, 1000);
    const Bytes stat = bytesOf(CommandPacket::make("STAT", 0, 0));

    // 4 bytes, then 6 more at the next tick: served in the second tick.
    port.arrive(std::span(stat).first(4));
    server.poller.tick();
    EXPECT_EQ(server.poller.pendingBytes(), 4);
    port.arrive(std::span(stat).subspan(4));
    server.poller.tick();
    ASSERT_EQ(port.writes().size(), 1u);

    // 4 bytes, a quiet poll, then 6: nothing is served; the 6 start a new packet.
    port.arrive(std::span(stat).first(4));
    server.poller.tick();
    server.poller.tick();
    EXPECT_EQ(server.poller.pendingBytes(), 0);
    port.arrive(std::span(stat).subspan(4));
    server.poller.tick();
    EXPECT_EQ(server.poller.pendingBytes(), 6);
    // A whole packet after them completes a bad 10-byte packet and leaves 6 bytes over, which
    // a quiet poll drops before the next good packet.
    port.arrive(stat);
    server.poller.tick();
    server.poller.tick();
    server.poller.tick();
    request("STAT", 0, 0);
    server.poller.tick();
    EXPECT_EQ(port.writes().size(), 2u);
    EXPECT_EQ(events.trace,
              (Calls{"received STAT", "reply STAT 1", "dropped cut 4", "dropped bad checksum 10",
                     "dropped cut 6", "received STAT", "reply STAT 1"}));
}

// The first tick takes one packet and leaves 5 bytes in the port, and the second moves those 5
// into the pending buffer. The 5 bytes that finish that packet plus two whole packets then take
// three ticks, one reply each, for 4 writes in all.
TEST_F(PollerTest, TakesOnePacketPerTickFromAFullQueue) {
    const Bytes stat = bytesOf(CommandPacket::make("STAT", 0, 0));
    Bytes fifteen = stat;
    fifteen.insert(fifteen.end(), stat.begin(), stat.begin() + 5);
    port.arrive(fifteen);
    server.poller.tick();
    EXPECT_EQ(port.writes().size(), 1u);
    EXPECT_EQ(port.queued(), 5u) << "the next packet waits for the next tick";
    server.poller.tick();
    EXPECT_EQ(server.poller.pendingBytes(), 5);

    // Three whole packets at once are served in three ticks.
    port.arrive(std::span(stat).subspan(5));
    port.arrive(stat);
    port.arrive(stat);
    server.poller.tick();
    server.poller.tick();
    server.poller.tick();
    EXPECT_EQ(port.writes().size(), 4u);
}

// A packet that fails its checksum gets no reply and leaves the receive lamp grey. Packets with a
// good checksum but letters that name no request still get no reply, yet they light the lamp lime.
TEST_F(PollerTest, BadAndUnknownPacketsGetNoAnswer) {
    Bytes bad = bytesOf(CommandPacket::make("STAT", 0, 0));
    bad[9] ^= 0x01;
    port.arrive(bad);
    server.poller.tick();
    EXPECT_TRUE(port.writes().empty());
    EXPECT_EQ(server.indicators.lamp(Lamp::SerialRcv), LampColour::Grey) << "bad: lamp unchanged";

    for (const char* letters : {"WSTA", "read", "XXXX"}) {
        request(letters, 0, 0);
        server.poller.tick();
        EXPECT_TRUE(port.writes().empty()) << letters;
        EXPECT_EQ(server.indicators.lamp(Lamp::SerialRcv), LampColour::Lime) << letters;
    }
}

// The READ tick resets the quiet count and 299 empty ticks bring it to 299. The 300th greys drive
// 1's enable and head lamps and the receive lamp, in that order, and leaves the panel numbers.
// After that the count stays put, so the action runs once per quiet spell even after a lamp is
// relit.
TEST_F(PollerTest, QuietLineGreysTheLampsOnceAtThe300thEmptyPoll) {
    mountImage(1, 1000);
    requestTrack("READ", 1, 0, 100);
    server.poller.tick();
    ASSERT_EQ(server.indicators.lamp(enableLamp(1)), LampColour::Red);

    for (int i = 1; i < 300; ++i) {
        server.poller.tick();
    }
    EXPECT_EQ(server.indicators.lamp(enableLamp(1)), LampColour::Red) << "299 empty polls";
    display.calls.clear();
    server.poller.tick();
    EXPECT_EQ(display.calls,
              (Calls{"lamp Enable1 grey", "lamp Head1 grey", "lamp SerialRcv grey"}));
    EXPECT_EQ(server.indicators.panel(1).trackText(), " 0") << "numbers stay";

    // Light a lamp behind the poller's back: the idle action must not run again.
    server.indicators.UpdateIndicators(1, 255, 1, 100);
    display.calls.clear();
    for (int i = 0; i < 5000; ++i) {
        server.poller.tick();
    }
    EXPECT_TRUE(display.calls.empty()) << "the 301st and later empty polls do nothing";
    EXPECT_EQ(server.poller.quietPolls(), 301) << "held once past 300, never overflowing";
}

// Only a packet with a good checksum resets the quiet count. A tick whose bytes form only a bad
// packet neither resets nor advances it, leaving 299. The next empty tick is the 300th and greys
// only the receive lamp, the one lamp still lit.
TEST_F(PollerTest, AValidPacketRestartsTheQuietCount) {
    for (int i = 0; i < 299; ++i) {
        server.poller.tick();
    }
    request("XXXX", 0, 0);  // names nothing, but is line activity
    server.poller.tick();
    EXPECT_EQ(server.poller.quietPolls(), 0);

    Bytes bad = bytesOf(CommandPacket::make("STAT", 0, 0));
    bad[8] ^= 0x40;
    for (int i = 0; i < 299; ++i) {
        server.poller.tick();
    }
    port.arrive(bad);
    server.poller.tick();
    EXPECT_EQ(server.poller.quietPolls(), 299) << "bytes without a valid packet change nothing";
    display.calls.clear();
    server.poller.tick();
    EXPECT_EQ(display.calls, (Calls{"lamp SerialRcv grey"}));
}

// With the port closed nothing is read, so the queued request is never answered and every tick
// counts as empty. Since every lamp starts grey, reaching 300 makes no display call.
TEST_F(PollerTest, WithNoPortEveryPollIsEmpty) {
    port.setOpen(false);
    request("STAT", 0, 0);
    for (int i = 0; i < 600; ++i) {
        server.poller.tick();
    }
    EXPECT_TRUE(port.writes().empty());
    EXPECT_EQ(server.poller.quietPolls(), 301);
    EXPECT_TRUE(display.calls.empty()) << "lamps were grey from the start";
}

// The tick after raisePortError shows one message and leaves all ten queued bytes unread; the next
// tick serves them without repeating the message.
TEST_F(PollerTest, APortErrorIsShownOnceAndTheTickReadsNothing) {
    request("STAT", 0, 0);
    server.poller.raisePortError();
    server.poller.tick();
    EXPECT_EQ(events.messages, (std::vector<std::string>{std::string(kPortErrorMessage)}));
    EXPECT_EQ(port.queued(), 10u) << "the error tick reads nothing";
    server.poller.tick();
    EXPECT_EQ(events.messages.size(), 1u);
    EXPECT_EQ(port.writes().size(), 1u);
}

// Ticks run from inside the message's own loop still serve requests, and they raise no second
// message.
TEST_F(PollerTest, RequestsAreServedWhileTheErrorBoxIsOpen) {
    mountImage(0, 1000);
    events.whileMessageShown = [this] {
        request("STAT", 0, 0);
        server.poller.tick();  // a tick nested in the box's event loop
        server.poller.tick();
    };
    server.poller.raisePortError();
    server.poller.tick();
    EXPECT_EQ(events.messages.size(), 1u) << "the nested ticks show no second box";
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{statReply(1)}));
}

}  // namespace
}  // namespace corvid

namespace corvid {
namespace {

class LowLatencyTest : public testing::ServerTest {};

// receive serves each complete packet that has arrived, here two, and keeps the trailing 4 bytes
// pending.
TEST_F(LowLatencyTest, ServesEveryCompletePacketAtOnce) {
    mountImage(0, 1000);
    const Bytes stat = bytesOf(CommandPacket::make("STAT", 0, 0));
    Bytes three = stat;
    three.insert(three.end(), stat.begin(), stat.end());
    three.insert(three.end(), stat.begin(), stat.begin() + 4);
    port.arrive(three);
    server.poller.receive();
    EXPECT_EQ(port.writes().size(), 2u) << "two whole packets served without a tick";
    EXPECT_EQ(server.poller.pendingBytes(), 4);
}

// With receive in use, a tick counts as quiet only if no bytes came since the previous tick. The
// first tick therefore keeps the 3 pending bytes, and a second tick with nothing new drops them as
// cut.
TEST_F(LowLatencyTest, APartialPacketSurvivesUntilAWholeQuietInterval) {
    const Bytes stat = bytesOf(CommandPacket::make("STAT", 0, 0));
    port.arrive(std::span(stat).first(3));
    server.poller.receive();
    server.poller.tick();  // bytes came since the last tick: not quiet
    EXPECT_EQ(server.poller.pendingBytes(), 3);
    EXPECT_EQ(server.poller.quietPolls(), 0);
    port.arrive(std::span(stat).subspan(3));
    server.poller.receive();
    EXPECT_EQ(port.writes().size(), 1u);

    port.arrive(std::span(stat).first(3));
    server.poller.receive();
    server.poller.tick();
    server.poller.tick();  // a whole interval with nothing: the partial packet goes
    EXPECT_EQ(server.poller.pendingBytes(), 0);
    EXPECT_EQ(events.trace.back(), "dropped cut 3");
}

// A line that never runs dry (a flood) keeps no call for itself: each takes a bounded part
// and the rest waits for the next arrival or tick, so the loop goes on to its other work.
TEST_F(LowLatencyTest, AFloodIsTakenABoundedPartACall) {
    // One mebibyte of noise. The bounds require a single receive to consume at least one byte and
    // no more than kReceiveBytesPerCall plus one packet.
    const Bytes noise(1 << 20, 0x5A);
    port.arrive(noise);
    server.poller.receive();
    EXPECT_GE(port.queued(), noise.size() - kReceiveBytesPerCall - kPacketSize);
    EXPECT_LT(port.queued(), noise.size());
}

// Bytes that arrive without a receive call are still served by tick. After raisePortError, receive
// serves the new request and the following tick shows the error once.
TEST_F(LowLatencyTest, TicksStillServeAndReportErrors) {
    request("STAT", 0, 0);
    server.poller.tick();  // bytes no wake-up announced are served by the tick
    EXPECT_EQ(port.writes().size(), 1u);
    server.poller.raisePortError();
    request("STAT", 0, 0);
    server.poller.receive();
    server.poller.tick();
    EXPECT_EQ(events.messages.size(), 1u);
    EXPECT_EQ(port.writes().size(), 2u);
}

}  // namespace
}  // namespace corvid
