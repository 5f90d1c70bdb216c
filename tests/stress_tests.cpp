// Long real-time runs under the real headless server: half a minute of garbage, and tens of
// thousands of requests (seconds on an idle machine, far more on a loaded one).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <random>

#include "server_process_fixture.h"

namespace corvid {
namespace {

using namespace testing;
using ServerStressTest = ServerProcessTest;

// The flood meets the receive path, so it runs with the 10 ms poller and with --low-latency,
// which is woken by every byte that arrives.
using FloodTest = ReceiveModeTest;
INSTANTIATE_TEST_SUITE_P(Receive, FloodTest, ::testing::ValuesIn(kReceiveModes), nameOfReceiveMode);

constexpr int kTrack = 4384;

// Sends `bytes` for as long as the pty takes them, until `until`; the pty holds back what the
// server has not read. Anything the server sends back is read and dropped.
void flood(const PtyPair& line, const Bytes& bytes, std::chrono::steady_clock::time_point until,
           const std::function<void()>& everySecond) {
    std::array<std::uint8_t, 4096> sink{};
    std::size_t at = 0;
    auto nextSecond = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::write(line.leaderFd(), bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at = (at + static_cast<std::size_t>(n)) % bytes.size();
        } else {
            pollfd p{line.leaderFd(), POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
        while (::read(line.leaderFd(), sink.data(), sink.size()) > 0) {
        }
        if (std::chrono::steady_clock::now() >= nextSecond) {
            nextSecond += 1s;
            everySecond();
        }
    }
}

TEST_P(FloodTest, AFloodOfGarbageKeepsMemoryFlatAndAnswersResumeOnceQuiet) {
    const auto image = dir.makeImage("disk.dsk", 77 * kTrack);
    auto server = serve({"--drive", "0=" + image.string()});
    pty.send(packetBytes("STAT", 0, 0));
    ASSERT_EQ(pty.receive(10, kReplyWithin), packetBytes("STAT", 0, 1));

    const unsigned seed = std::random_device{}();
    std::cout << "garbage seed " << seed << "\n";
    std::mt19937 random(seed);
    Bytes garbage(1 << 16);
    std::generate(garbage.begin(), garbage.end(), [&] { return std::uint8_t(random()); });

    std::vector<long> resident;
    const auto sample = [&] { resident.push_back(residentKiB(server->id()).value_or(-1)); };
    sample();
    flood(pty, garbage, std::chrono::steady_clock::now() + 30s, sample);
    sample();
    ASSERT_FALSE(server->wait(0ms).has_value()) << server->err();

    // The server's input queue and the pty's fill in the first moments; from then on nothing
    // may grow.
    ASSERT_GE(resident.size(), 30u);
    const long settled = resident[2];
    const long peak = *std::max_element(resident.begin(), resident.end());
    std::cout << "resident KiB: before " << resident.front() << ", after 2 s " << settled
              << ", peak " << peak << ", end " << resident.back() << "\n";
    RecordProperty("resident_kib_settled", std::to_string(settled));
    RecordProperty("resident_kib_end", std::to_string(resident.back()));
    if (kResidentMemoryIsOurs) {
        EXPECT_LE(resident.back() - settled, 1024) << "resident memory grows under the flood";
    }

    // A controller asks again and again, as it would after a time-out of its own; the
    // garbage still queued is read first, one packet's worth a poll.
    const auto quiet = std::chrono::steady_clock::now();
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - quiet < 120s) {
        pty.send(packetBytes("STAT", 0, 0));
        const Bytes reply = pty.receive(10, 1s);
        answered = reply == packetBytes("STAT", 0, 1);
        if (!answered) {
            pty.receive(4096, 0ms);
        }
    }
    const auto resumed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - quiet);
    std::cout << "answers resumed " << resumed.count() << " ms after the line went quiet\n";
    EXPECT_TRUE(answered) << "no answer within two minutes of the flood";
    stopServer(*server);
}

TEST_F(ServerStressTest, TensOfThousandsOfMixedRequestsKeepMemoryFlat) {
    // The low-latency path serves as fast as the pty carries the requests; the 10 ms poller
    // would take minutes for the same run and serves through the same code.
    const auto eight = dir.makeImage("eight.dsk", 77 * kTrack);
    const auto blocks = dir.makeImage("blocks.dsk", 2048 * 256);
    auto server = serve(
        {"--low-latency", "--drive", "0=" + eight.string(), "--drive", "1=" + blocks.string()});
    const Bytes stat = packetBytes("STAT", 0, 0);
    const Bytes statReply = packetBytes("STAT", 0, 3);

    constexpr int kRounds = 5000;  // 8 requests each
    std::vector<long> resident;
    int requests = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        const int track = r % 77;
        const int block = r % 2048;
        pty.send(stat);
        ASSERT_EQ(pty.receive(10, kReplyWithin), statReply) << "round " << r;
        pty.send(trackPacket("READ", 0, track, kTrack));
        ASSERT_EQ(pty.receive(kTrack + 2, kReplyWithin).size(), kTrack + 2u) << "round " << r;
        const Bytes data = freshTrack(256, static_cast<std::uint32_t>(r));
        ASSERT_EQ(writeTrack(pty, 1, block, data), packetBytes("WSTA", 0, 0)) << "round " << r;
        pty.send(trackPacket("READ", 1, block, 256));
        ASSERT_EQ(pty.receive(258, kReplyWithin), blockOf(data)) << "round " << r;
        pty.send(trackPacket("WRIT", 2, 0, 256));
        ASSERT_EQ(pty.receive(10, kReplyWithin), packetBytes("WRIT", 1, 0)) << "round " << r;
        // Requests that get no answer, each followed by one that does.
        pty.send(trackPacket("READ", 5, 0, 256) + packetBytes("XXXX", 1, 2) + stat);
        ASSERT_EQ(pty.receive(10, kReplyWithin), statReply) << "round " << r;
        requests += 8;
        if (r % 300 == 0) {
            resident.push_back(residentKiB(server->id()).value_or(-1));
        }
    }
    resident.push_back(residentKiB(server->id()).value_or(-1));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    // The first sample is taken after the first round: buffers and pages in use by then.
    const long first = resident.front();
    const long peak = *std::max_element(resident.begin(), resident.end());
    std::cout << requests << " requests in " << took.count() << " ms; resident KiB: first " << first
              << ", peak " << peak << ", end " << resident.back() << "\n";
    RecordProperty("requests", std::to_string(requests));
    RecordProperty("resident_kib_first", std::to_string(first));
    RecordProperty("resident_kib_end", std::to_string(resident.back()));
    if (kResidentMemoryIsOurs) {
        EXPECT_LE(resident.back() - first, 1024) << "resident memory grows with the requests";
    }
    stopServer(*server);
}

}  // namespace
}  // namespace corvid
