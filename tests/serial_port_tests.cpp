/*
 * Tests the Qt serial port against a pseudo-terminal pair: the test writes into the far end with
 * pty.send and reads back what the port wrote with pty.receive, while the port itself opens the
 * follower path. The fixture opens the port at 403200 in SetUp; the tests without the fixture
 * build their own pair and port. Between them they cover polled reads, reads that wait for a block
 * until a time limit, writes, Qt's read notifier racing a poll, open failures, the rates a pty
 * accepts, and how a hung-up line is seen and cleared. Every pty test skips rather than fails
 * where no pseudo-terminal can be had.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <thread>

#include "core/protocol/packet.h"
#include "platform/qt/qt_serial_port.h"
#include "pty_pair.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class QtSerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pty.ok()) {
            GTEST_SKIP() << "no pseudo-terminal can be had here";
        }
        // Each TEST_F therefore starts with the port already open on the follower end.
        const PortOpenResult result = port.open(pty.followerPath(), 403200);
        ASSERT_TRUE(result.ok()) << result.reason;
    }

    testing::PtyPair pty;
    QtSerialPort port;
};

TEST_F(QtSerialPortTest, PollReadsWhatHasArrivedWithoutAnEventLoop) {
    Bytes buf(10);
    // An idle line gives 0 at once instead of waiting for bytes.
    EXPECT_EQ(port.readAvailable(buf), 0u) << "nothing has arrived";

    pty.send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // The bytes cross the pty in the kernel; give them a moment, then poll until seen.
    std::size_t got = 0;
    // At most 200 polls 1 ms apart, so a slow hop through the kernel gets about 200 ms; the loop
    // ends at the first poll that returns anything.
    for (int i = 0; i < 200 && got == 0; ++i) {
        // The span caps the read at 4 bytes: 12 were sent, 4 are taken and 8 stay queued for the
        // next poll.
        got = port.readAvailable(std::span(buf).first(4));
        if (got == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(got, 4u) << "a poll never takes more than asked";
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), (Bytes{1, 2, 3, 4}));
    // The 8 left over (5 to 12) land in buf[0] to buf[7], so buf[7] holds the last byte sent, 12.
    EXPECT_EQ(port.readAvailable(buf), 8u);
    EXPECT_EQ(buf[7], 12);
}

TEST_F(QtSerialPortTest, DataReadWaitsForTheWholeBlockOrTheTimeOut) {
    Bytes block(600, 0x5A);
    pty.send(block);
    Bytes buf(600);
    // The whole block is already on its way, so the read returns 600 as soon as it is complete,
    // well inside the 2 s limit.
    EXPECT_EQ(port.readWithin(buf, 2000ms), 600u);

    pty.send(Bytes(99, 1));
    const auto began = std::chrono::steady_clock::now();
    // 99 bytes sent against 100 asked, so the read runs to its 200 ms limit and returns the 99 it
    // has, not 0.
    EXPECT_EQ(port.readWithin(std::span(buf).first(100), 200ms), 99u) << "one byte short";
    const auto waited = std::chrono::steady_clock::now() - began;
    // Allows 10 ms below the 200 ms limit for timer granularity.
    EXPECT_GE(waited, 190ms);
    // Running out of time short of a block does not close the port.
    EXPECT_TRUE(port.isOpen());
}

TEST_F(QtSerialPortTest, WritesReachTheFarEnd) {
    const CommandPacket reply = CommandPacket::make("WSTA", 0, 0);
    port.write(reply.bytes);
    // Receiving up to 10 bytes and comparing them with the whole packet holds only if the command
    // packet is exactly 10 bytes long.
    EXPECT_EQ(pty.receive(10, 2000ms), Bytes(reply.bytes.begin(), reply.bytes.end()));

    const Bytes track(8194, 0xA5);
    port.write(track);
    EXPECT_EQ(pty.receive(8194, 5000ms), track);
}

TEST_F(QtSerialPortTest, BytesTakenByAPollBeforeQtsNotifierDoNotLoseTheLine) {
    // The server's tick and Qt's read notifier both wake for the same bytes; when the tick
    // runs first, the notifier's read finds nothing, which Qt reports as a read error. The
    // line is alive and must not be given up for lost.
    Bytes buf(10);
    for (int round = 0; round < 20; ++round) {
        pty.send({1, 2, 3});
        std::this_thread::sleep_for(2ms);  // across the pty before the loop looks
        // The zero-delay timer puts the poll into the same event pass as Qt's notifier; the two
        // processEvents calls let both run, in whichever order they come.
        QTimer::singleShot(0, [&] { port.readAvailable(buf); });
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        ASSERT_FALSE(port.lost()) << "round " << round;
    }
    // After the 20 racing rounds a fresh send must still be read, so the line was not given up
    // along the way.
    pty.send({4, 5});
    std::size_t got = 0;
    for (int i = 0; i < 200 && got == 0; ++i) {
        got = port.readAvailable(buf);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got, 2u) << "the line still reads";
}

TEST(QtSerialPortOpenTest, APseudoTerminalRefusesLowLatencyAndServesOn) {
    testing::PtyPair pty;
    if (!pty.ok()) {
        GTEST_SKIP() << "no pseudo-terminal can be had here";
    }
    QtSerialPort port;
    const PortOpenResult result = port.open(pty.followerPath(), 460800);
    ASSERT_TRUE(result.ok()) << result.reason;
    // A pty cannot take the low-latency setting: the open still succeeds, and the refusal comes
    // back with a reason.
    EXPECT_EQ(result.lowLatency.state, LowLatencyAnswer::State::Refused);
    EXPECT_FALSE(result.lowLatency.reason.empty());
#ifdef __linux__
    EXPECT_EQ(result.driverBaudRate, 460800) << "read back from the terminal";
#endif
    pty.send({1, 2, 3});
    Bytes buf(3);
    EXPECT_EQ(port.readWithin(buf, 2s), 3u);
    port.write(Bytes{9, 8});
    EXPECT_EQ(pty.receive(2, 2s), (Bytes{9, 8}));
}

TEST(QtSerialPortOpenTest, AMissingPortFailsWithTheSystemsReason) {
    QtSerialPort port;
    const PortOpenResult result = port.open("/dev/corvid-no-such-port", 403200);
    EXPECT_EQ(result.failure, PortOpenResult::Failure::Open);
    EXPECT_FALSE(result.reason.empty());
    // notFound is set when the path names no device at all.
    EXPECT_TRUE(result.notFound);
    EXPECT_FALSE(port.isOpen());
    Bytes buf(10);
    EXPECT_EQ(port.readAvailable(buf), 0u) << "no port reads as an empty poll";
    port.write(buf);  // goes nowhere, and must not fail
}

TEST(QtSerialPortOpenTest, EveryListedRateIsAcceptedByAPty) {
    testing::PtyPair pty;
    if (!pty.ok()) {
        GTEST_SKIP() << "no pseudo-terminal can be had here";
    }
    // Each rate gets a fresh port on the same follower path, destroyed at the end of its iteration
    // before the next opens.
    for (const int rate : {403200, 460800, 230400, 76800, 57600, 38400, 19200, 9600}) {
        QtSerialPort port;
        const PortOpenResult result = port.open(pty.followerPath(), rate);
        EXPECT_TRUE(result.ok()) << rate << ": " << result.reason;
    }
}

}  // namespace
}  // namespace corvid

namespace corvid {
namespace {

TEST(QtSerialPortLossTest, AHungUpLineIsLostAndClosingClearsIt) {
    testing::PtyPair pty;
    if (!pty.ok()) {
        GTEST_SKIP() << "no pseudo-terminal can be had here";
    }
    QtSerialPort port;
    ASSERT_TRUE(port.open(pty.followerPath(), 403200).ok());
    std::vector<std::uint8_t> buf(10);
    EXPECT_EQ(port.readAvailable(buf), 0u);
    EXPECT_FALSE(port.lost()) << "a quiet line is not a lost one";

    // Closing the far end; until the port sees it, polls keep returning 0 rather than failing.
    pty.hangUp();
    for (int i = 0; i < 200 && !port.lost(); ++i) {
        EXPECT_EQ(port.readAvailable(buf), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(port.lost()) << "the far end went away";
    // close() clears both the lost flag and the open state, so a later open starts clean.
    port.close();
    EXPECT_FALSE(port.lost());
    EXPECT_FALSE(port.isOpen());
}

}  // namespace
}  // namespace corvid
