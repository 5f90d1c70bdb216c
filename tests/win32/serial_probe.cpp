// The serial backend on a real COM port, one side of a conversation: run by serial_peer.py,
// which holds the other end of a pseudo-terminal that Wine maps to the port. The tests run in
// order and each speaks a fixed exchange with the peer; the port's name comes from
// CORVID_TEST_COM.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "platform/win32/win32_port_list.h"
#include "platform/win32/win32_serial_port.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Message = std::array<std::uint8_t, 10>;

Message message(const char* text) {
    // Copies at most 10 characters and zero-fills the rest: "STAT" gives S, T, A, T and six zeros.
    // A text of 10 or more characters fills the array without a terminator.
    Message m{};
    for (std::size_t i = 0; i < m.size() && text[i] != '\0'; ++i) {
        m[i] = static_cast<std::uint8_t>(text[i]);
    }
    return m;
}

std::uint8_t blockByte(std::size_t i) {
    // Pattern the peer uses for the block: i=0 gives 3, i=1 gives 10, i=40 gives 283 & 0xFF = 27;
    // it repeats every 256 bytes.
    return static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
}

const char* comName() {
    const char* name = std::getenv("CORVID_TEST_COM");
    // An unset variable yields an empty name, which SetUp takes as its reason to skip.
    return name != nullptr ? name : "";
}

// One port for the whole conversation.
Win32SerialPort& port() {
    // A function-local static, so the open port and the conversation carry over from test to test;
    // the tests rely on running in the order written.
    static Win32SerialPort shared;
    return shared;
}

class SerialProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        if (*comName() == '\0') {
            GTEST_SKIP() << "CORVID_TEST_COM is not set: run through serial_peer.py";
        }
        // Opens only when the port is closed, which happens on the first test and after a test
        // that closed it and did not reopen it.
        if (!port().isOpen()) {
            const PortOpenResult opened = port().open(comName(), 403200);
            ASSERT_TRUE(opened.ok()) << opened.reason;
        }
    }

    // Collects `count` bytes with the poll read, waking on arrival.
    static std::vector<std::uint8_t> pollFor(std::size_t count, std::chrono::milliseconds limit) {
        std::vector<std::uint8_t> got;
        std::array<std::uint8_t, 64> chunk{};
        const auto deadline = Clock::now() + limit;
        // Stops when count bytes have arrived or the deadline passes, so fewer bytes can come
        // back.
        while (got.size() < count && Clock::now() < deadline) {
            // Waits in 100 ms slices so the deadline is checked between waits.
            if (!port().waitReadable(100ms)) {
                continue;
            }
            const std::size_t n = port().readAvailable(
                std::span(chunk).first(std::min(chunk.size(), count - got.size())));
            got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return got;
    }
};

TEST_F(SerialProbe, ThePollReadReturnsAtOnceWithWhatHasArrived) {
    std::array<std::uint8_t, 16> buf{};
    const auto began = Clock::now();
    // The peer sends nothing until READY, so the first poll must find no data.
    EXPECT_EQ(port().readAvailable(buf), 0u) << "nothing has arrived yet";
    EXPECT_LT(Clock::now() - began, 500ms) << "the poll read does not wait";

    // The port is closed before listing and then reopened, so the listing has to offer a port that
    // is free.
    port().close();
    const bool listed = std::ranges::any_of(
        listWin32Ports(), [](const Win32ListedPort& p) { return p.name == comName(); });
    EXPECT_TRUE(listed) << "a port that opens is offered";
    ASSERT_TRUE(port().open(comName(), 403200).ok());

    port().write(message("READY"));
    // The STAT reply is padded to 10 bytes, so exactly 10 are collected.
    const auto got = pollFor(10, 5000ms);
    const Message stat = message("STAT");
    EXPECT_EQ(got, std::vector<std::uint8_t>(stat.begin(), stat.end()));
    EXPECT_FALSE(port().lost());
}

TEST_F(SerialProbe, AWholeTrackBlockArrivesWithinTheDataPhase) {
    port().write(message("BLOCK"));
    std::vector<std::uint8_t> block(4386);
    // The whole 4386-byte block must arrive within the 5000 ms limit.
    const std::size_t got = port().readWithin(block, std::chrono::milliseconds(5000));
    ASSERT_EQ(got, block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
        ASSERT_EQ(block[i], blockByte(i)) << "byte " << i;
    }
    port().write(block);  // the peer checks the echo
    EXPECT_FALSE(port().lost());
}

TEST_F(SerialProbe, RoundTripsOfAPacket) {
    // ECHO makes the peer return each later packet unchanged.
    port().write(message("ECHO"));
    constexpr int kRounds = 200;
    std::vector<double> micros;
    for (int i = 0; i < kRounds; ++i) {
        Message out = message("PING");
        // The round number goes in the last byte so every packet differs; 199 still fits in a
        // byte.
        out[9] = static_cast<std::uint8_t>(i);
        Message back{};
        const auto began = Clock::now();
        port().write(out);
        ASSERT_EQ(port().readWithin(back, std::chrono::milliseconds(5000)), back.size());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        ASSERT_EQ(back, out) << "round " << i;
    }
    std::sort(micros.begin(), micros.end());
    // With 200 sorted samples the median is index 100 and the 95th percentile is index 190.
    std::cout << "round trip of 10 bytes over the COM port: median " << micros[kRounds / 2]
              << " us, 95th " << micros[kRounds * 95 / 100] << " us\n";
}

TEST_F(SerialProbe, AShortBlockTimesOutAfter5000msOnTheRealClock) {
    port().write(message("SHORT"));
    std::vector<std::uint8_t> block(200);
    const auto began = Clock::now();
    // The peer sends only 100 of the 200 bytes, so the read runs until the limit and returns the
    // partial data.
    const std::size_t got = port().readWithin(block, std::chrono::milliseconds(5000));
    const auto waited = Clock::now() - began;
    EXPECT_EQ(got, 100u) << "what arrived comes back";
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 9000ms);
    std::cout << "data phase time-out after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
    EXPECT_FALSE(port().lost()) << "a time-out is not a lost port";
}

TEST_F(SerialProbe, APortThatGoesAwayIsLostAndOpensAgainWhenBack) {
    port().write(message("GONE"));
    // GONE makes the peer close its end; the loop polls every 10 ms for up to 10 s until the port
    // reports itself lost.
    const auto giveUp = Clock::now() + 10s;
    std::array<std::uint8_t, 16> buf{};
    // As an idle serving loop sees it: polls that return nothing, and no writes.
    while (!port().lost() && Clock::now() < giveUp) {
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(port().readAvailable(buf), 0u);
    }
    ASSERT_TRUE(port().lost()) << "the far end closed";
    port().write(message("ANYONE"));  // goes nowhere, harmlessly
    // A lost port reads nothing back.
    EXPECT_EQ(port().readWithin(buf, std::chrono::milliseconds(5000)), 0u);
    port().close();
    EXPECT_FALSE(port().lost()) << "closing clears it";

    // As the serving loop does: try again until the port opens and answers.
    bool back = false;
    const auto until = Clock::now() + 30s;
    // Retries every 200 ms for up to 30 s; a success needs both a successful open and WELCOME in
    // reply to BACK within 1000 ms.
    while (!back && Clock::now() < until) {
        if (port().open(comName(), 403200).ok()) {
            port().write(message("BACK"));
            Message answer{};
            back = port().readWithin(answer, std::chrono::milliseconds(1000)) == answer.size() &&
                   answer == message("WELCOME");
        }
        if (!back) {
            // A port that opened but did not answer is closed as well, so each attempt starts from
            // a closed port.
            port().close();
            std::this_thread::sleep_for(200ms);
        }
    }
    EXPECT_TRUE(back) << "the port opens and serves again once it is back";
}

}  // namespace
}  // namespace corvid
