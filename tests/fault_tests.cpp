// Faults under the real headless server: a file-size limit, images damaged under a mounted
// drive, the port going away in a data phase, a flood of garbage, a long run of requests.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "fault_fixture.h"

namespace corvid {
namespace {

using namespace testing;

constexpr int kTrack = 4384;

// A track of content no other write in the test has: the pattern runs on from `seed`.
Bytes freshTrack(std::size_t len, std::uint32_t seed) {
    Bytes data(len);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return data;
}

bool ignoresFileSizeSignal(pid_t pid) {
    const auto mask = procStatus(pid, "SigIgn");
    return mask && (std::stoull(*mask, nullptr, 16) >> (SIGXFSZ - 1) & 1) != 0;
}

TEST_F(ServerFaultTest, AWritePastTheFileSizeLimitIsStatusThreeAndServingGoesOn) {
    const auto image = dir.makeImage("disk.dsk", 10 * kTrack);
    const Bytes before = readWholeFile(image);
    // Room for the ten tracks and 1000 bytes more: track 10 goes in short.
    ChildSetup limited;
    limited.fileSizeLimit = 10 * kTrack + 1000;
    auto server = serve({"--drive", "0=" + image.string()}, limited);

    EXPECT_EQ(writeTrack(pty, 0, 10, freshTrack(kTrack, 1)), packetBytes("WSTA", 3, 0));
    EXPECT_FALSE(server->wait(0ms).has_value()) << "the server lives on: " << server->err();
    EXPECT_EQ(slice(image, 0, 10 * kTrack), before)
        << "the tracks inside the limit are as they were";

    const Bytes fits = freshTrack(kTrack, 2);
    EXPECT_EQ(writeTrack(pty, 0, 3, fits), packetBytes("WSTA", 0, 0)) << "a whole write again";
    EXPECT_EQ(slice(image, 3 * kTrack, kTrack), fits);
    pty.send(packetBytes("STAT", 0, 0));
    EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("STAT", 0, 1));
    stopServer(*server);
    EXPECT_EQ(server->err(), "");
}

TEST_F(ServerFaultTest, TheWindowAndTheHeadlessServerIgnoreTheFileSizeSignal) {
    const TempDir home;
    ChildSetup offscreen;
    // The window on no screen, with settings of its own that it never gets to save.
    offscreen.environment = {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.path().string(),
                             "XDG_CONFIG_HOME=" + home.path().string()};
    const std::vector<std::pair<std::vector<std::string>, const char*>> programs = {
        {{}, "the window"},
        {{"--headless", "--port", pty.followerPath()}, "the headless server"},
    };
    for (const auto& [args, what] : programs) {
        auto program = run(args, offscreen);
        ASSERT_TRUE(program->started()) << what;
        bool ignored = false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!ignored && std::chrono::steady_clock::now() < deadline) {
            // Until the exec the child is a copy of this test, with the test's signals.
            ignored = procStatus(program->id(), "Name") == "corvid-server" &&
                      ignoresFileSizeSignal(program->id());
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(ignored) << what;
        EXPECT_FALSE(program->wait(0ms).has_value()) << what << " is running: " << program->err();
    }
}

TEST_F(ServerFaultTest, ImagesTruncatedOrDeletedUnderMountedDrives) {
    const auto truncated = dir.makeImage("truncated.dsk", 77 * kTrack);
    const auto deleted = dir.makeImage("deleted.dsk", 4 * kTrack);
    const Bytes deletedContent = readWholeFile(deleted);
    auto server = serve({"--drive", "0=" + truncated.string(), "--drive", "1=" + deleted.string()});
    const Bytes stat = packetBytes("STAT", 0, 0);
    const Bytes statReply = packetBytes("STAT", 0, 3);

    std::filesystem::resize_file(truncated, 10 * kTrack);
    pty.send(trackPacket("READ", 0, 9, kTrack));
    EXPECT_EQ(pty.receive(kTrack + 2, kReplyWithin), blockOf(slice(truncated, 9 * kTrack, kTrack)))
        << "the last track left is served";
    pty.send(trackPacket("READ", 0, 10, kTrack) + stat);
    EXPECT_EQ(pty.receive(10, kReplyWithin), statReply)
        << "a track past the new end gets no answer, the next request does";
    const Bytes far = freshTrack(kTrack, 3);
    EXPECT_EQ(writeTrack(pty, 0, 40, far), packetBytes("WSTA", 0, 0));
    EXPECT_EQ(std::filesystem::file_size(truncated), 41u * kTrack) << "the image grows to take it";
    EXPECT_EQ(slice(truncated, 40 * kTrack, kTrack), far);

    std::filesystem::remove(deleted);
    pty.send(trackPacket("READ", 1, 2, kTrack));
    EXPECT_EQ(
        pty.receive(kTrack + 2, kReplyWithin),
        blockOf(Bytes(deletedContent.begin() + 2 * kTrack, deletedContent.begin() + 3 * kTrack)))
        << "the open file still reads";
    EXPECT_EQ(writeTrack(pty, 1, 2, freshTrack(kTrack, 4)), packetBytes("WSTA", 3, 0))
        << "a track that would vanish with the file is not reported as written";
    EXPECT_FALSE(std::filesystem::exists(deleted)) << "nothing is made in its place";

    pty.send(stat);
    EXPECT_EQ(pty.receive(10, kReplyWithin), statReply) << "both drives stay mounted";
    stopServer(*server);
    EXPECT_EQ(server->err(), "");
}

TEST_F(ServerFaultTest, ThePortVanishingInAWriteDataPhase) {
    // The server is given a link, as /dev/serial/by-id gives one; each round pulls the pty
    // behind it in the middle of a data phase and plugs a new one in under the same name.
    const auto image = dir.makeImage("disk.dsk", 77 * kTrack);
    const Bytes before = readWholeFile(image);
    const auto link = dir.path() / "port";
    auto line = std::make_unique<PtyPair>();
    std::filesystem::create_symlink(line->followerPath(), link);
    auto server = serve(link.string(), {"--drive", "0=" + image.string()});

    const Bytes block = blockOf(freshTrack(kTrack, 5));
    const std::vector<std::pair<std::size_t, const char*>> cuts = {
        {0, "after the \"WRIT\" reply, before any of the block"},
        {kTrack / 2, "half way through the block"},
        {kTrack + 1, "one checksum byte short"},
    };
    for (std::size_t round = 0; round < cuts.size(); ++round) {
        const auto& [sent, when] = cuts[round];
        line->send(trackPacket("WRIT", 0, 7, kTrack));
        ASSERT_EQ(line->receive(10, kReplyWithin), packetBytes("WRIT", 0, 0)) << when;
        line->send(Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(sent)));
        line->hangUp();

        ASSERT_TRUE(server->awaitErr("lost port", 3s)) << when << ": " << server->err();
        const long ticksWhenLost = cpuTicks(server->id());
        std::this_thread::sleep_for(1500ms);  // at least one attempt at the missing port
        EXPECT_LT(cpuTicks(server->id()) - ticksWhenLost, 50) << when << ": no busy loop";
        EXPECT_EQ(readWholeFile(image), before) << when << ": the image is untouched";

        line = std::make_unique<PtyPair>();
        std::filesystem::remove(link);
        std::filesystem::create_symlink(line->followerPath(), link);
        const auto backs = [&] {
            const std::string err = server->err();
            std::size_t n = 0;
            for (auto at = err.find("is back"); at != std::string::npos;
                 at = err.find("is back", at + 1)) {
                ++n;
            }
            return n;
        };
        for (int i = 0; i < 300 && backs() < round + 1; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(backs(), round + 1) << when << ": " << server->err();
        line->send(packetBytes("STAT", 0, 0));
        EXPECT_EQ(line->receive(10, kReplyWithin), packetBytes("STAT", 0, 1)) << when;
    }
    const Bytes whole = freshTrack(kTrack, 6);
    EXPECT_EQ(writeTrack(*line, 0, 7, whole), packetBytes("WSTA", 0, 0)) << "writes work again";
    EXPECT_EQ(slice(image, 7 * kTrack, kTrack), whole);
    stopServer(*server);
}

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

TEST_F(ServerFaultTest, AFloodOfGarbageKeepsMemoryFlatAndAnswersResumeOnceQuiet) {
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
    EXPECT_LE(resident.back() - settled, 1024) << "resident memory grows under the flood";

    // A controller asks again and again; the garbage still queued is read first, one packet's
    // worth a poll.
    const auto quiet = std::chrono::steady_clock::now();
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - quiet < 120s) {
        std::this_thread::sleep_for(400ms);
        pty.send(packetBytes("STAT", 0, 0));
        const Bytes reply = pty.receive(10, 600ms);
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

TEST_F(ServerFaultTest, TensOfThousandsOfMixedRequestsKeepMemoryFlat) {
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
    EXPECT_LE(resident.back() - first, 1024) << "resident memory grows with the requests";
    stopServer(*server);
}

}  // namespace
}  // namespace corvid
