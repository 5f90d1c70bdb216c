// The real corvid-server and corvid-controller programs on a pseudo-terminal, with the test
// playing the controller byte for byte on the leader side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "await.h"
#include "http_client.h"
#include "server_process_fixture.h"

namespace corvid {
namespace {

using namespace testing;

// Counts newline characters, so text whose last line has no newline counts one line less.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The controller program run by the control helper in the controller-against-server test.
const char* const kController = CORVID_CONTROLLER_BIN;
using EndToEndTest = ServerProcessTest;

// How a wire test is served: by which front end, and with which receive path (the 10 ms
// poller or --low-latency).
struct WireSetup {
    FrontEnd frontEnd = FrontEnd::Headless;
    ReceiveMode receive = ReceiveMode::Polled;
};

// The wire checks, through every front end in both receive modes.
class WireTest : public EndToEndTest, public ::testing::WithParamInterface<WireSetup> {
  protected:
    // The base setup runs first; then the front end and receive-mode arguments are set, before any
    // serve() in the test body.
    void SetUp() override {
        EndToEndTest::SetUp();
        frontEnd = GetParam().frontEnd;
        serverExtras = receiveModeArgs(GetParam().receive);
    }
    // The window front end has only drives 0 to 3, so tests pick their drive numbers with this.
    bool window() const { return frontEnd == FrontEnd::Window; }
};
// Four combinations, named for example "Window" followed by the receive mode's name.
INSTANTIATE_TEST_SUITE_P(FrontEndAndReceive, WireTest,
                         ::testing::Values(WireSetup{FrontEnd::Headless, ReceiveMode::Polled},
                                           WireSetup{FrontEnd::Headless, ReceiveMode::LowLatency},
                                           WireSetup{FrontEnd::Window, ReceiveMode::Polled},
                                           WireSetup{FrontEnd::Window, ReceiveMode::LowLatency}),
                         [](const ::testing::TestParamInfo<WireSetup>& info) {
                             return std::string(info.param.frontEnd == FrontEnd::Window
                                                    ? "Window"
                                                    : "Headless") +
                                    receiveModeName(info.param.receive);
                         });

// While a write waits for its block the serving loop is free: the page answers at once, and
// the exchange ends as ever once the block comes.
TEST_P(WireTest, ThePageAnswersWhileAWriteWaitsForItsBlock) {
    const std::filesystem::path images = dir.path() / "images";
    std::filesystem::create_directories(images);
    const auto image = dir.makeImage("disk.dsk", 77 * 4384);
    // 0 means no free loopback port was found.
    const std::uint16_t controlPort = freeLoopbackPort();
    ASSERT_NE(controlPort, 0) << "no loopback port to listen on";
    auto server = serve({"--drive", "0=" + image.string(), "--control",
                         "127.0.0.1:" + std::to_string(controlPort), "--images", images.string()});
    // Polls the page until /api/drives answers 200, so the exchange below starts only once the
    // control server is up.
    ASSERT_TRUE(awaitTrue([&] { return request(controlPort, "GET", "/api/drives").status == 200; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(kStartWithin)))
        << "the page never answered";

    const Bytes fresh = freshTrack(4384, 11);
    pty.send(trackPacket("WRIT", 0, 4, 4384));
    // Status 0 accepts the write; from here the server is waiting for the 4384-byte block.
    ASSERT_EQ(pty.receive(10, kReplyWithin), packetBytes("WRIT", 0, 0));
    const auto asked = std::chrono::steady_clock::now();
    const HttpAnswer listed = request(controlPort, "GET", "/api/drives");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find(R"("image":"disk.dsk")"), std::string::npos) << listed.body;
    EXPECT_LT(took, std::chrono::seconds(2)) << "answered during the 5000 ms wait, not after it";

    // The block finishes the same write: WSTA status 0 follows, and track 4 of the image now holds
    // the new bytes.
    pty.send(blockOf(fresh));
    EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("WSTA", 0, 0));
    EXPECT_EQ(slice(image, 4 * 4384, 4384), fresh);
    stopServer(*server);
}

// Checks that need the headless server's --trace (the window prints none), in both receive
// modes; and the headless server's own stop on SIGTERM.
using HeadlessReceiveTest = ReceiveModeTest;
// Each receive mode in kReceiveModes gets its own instance, named by nameOfReceiveMode.
INSTANTIATE_TEST_SUITE_P(Receive, HeadlessReceiveTest, ::testing::ValuesIn(kReceiveModes),
                         nameOfReceiveMode);

TEST_P(WireTest, ExchangesByteForByteOnEveryGeometry) {
    struct Geometry {
        int drive;
        int tracks;
        int length;
        const char* name;
    };
    // The headless server reaches the high drives; the window has drives 0 to 3.
    const std::vector<Geometry> geometries = {
        {0, 77, 4384, "eight-inch.dsk"},
        {window() ? 1 : 7, 2048, 4384, "big.dsk"},
        {2, 35, 2192, "minidisk.dsk"},
        {window() ? 3 : 15, 1024, 256, "blocks.dsk"},
    };
    constexpr int kEmptyDrive = 5;
    std::vector<std::string> args;
    std::vector<std::filesystem::path> images;
    std::uint16_t loaded = 0;
    for (const Geometry& g : geometries) {
        // Each image has exactly tracks × length bytes, for example 2048 × 4384 = 8978432 for
        // big.dsk.
        images.push_back(dir.makeImage(g.name, std::uint64_t(g.tracks) * g.length));
        args.insert(args.end(),
                    {"--drive", std::to_string(g.drive) + "=" + images.back().string()});
        // Headless drives 0, 7, 2 and 15 give 0x0001 | 0x0080 | 0x0004 | 0x8000 = 0x8085; the
        // window's drives 0 to 3 give 0x000F.
        loaded = static_cast<std::uint16_t>(loaded | 1u << g.drive);
    }
    EXPECT_EQ(loaded, window() ? 0x000F : 0x8085) << "the drives the table means";
    auto server = serve(args);
    // The STAT reply carries the mask of loaded drives in its third field, whatever the request
    // carried.
    const Bytes statReply = packetBytes("STAT", 0, loaded);

    pty.send(packetBytes("STAT", 0x0102, 77));
    EXPECT_EQ(pty.receive(10, kReplyWithin), statReply) << "every drive with an image";

    for (std::size_t i = 0; i < geometries.size(); ++i) {
        const Geometry& g = geometries[i];
        // The last track is read so that the far end of each image is reached, for big.dsk at byte
        // 2047 × 4384.
        const int last = g.tracks - 1;
        const auto len = static_cast<std::size_t>(g.length);
        pty.send(trackPacket("READ", g.drive, last, g.length));
        // A track comes back as its bytes plus 2 more from blockOf's framing.
        EXPECT_EQ(pty.receive(len + 2, kReplyWithin),
                  blockOf(slice(images[i], std::size_t(last) * len, len)))
            << g.name;

        // A different fill byte per geometry, 0xC0 + i, so a write that landed on the wrong image
        // would show.
        const Bytes fresh(len, static_cast<std::uint8_t>(0xC0 + i));
        pty.send(trackPacket("WRIT", g.drive, 1, g.length));
        EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("WRIT", 0, 0)) << g.name;
        pty.send(blockOf(fresh));
        EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("WSTA", 0, 0)) << g.name;
        EXPECT_EQ(slice(images[i], len, len), fresh) << g.name;
    }

    // Refusals: answered, and no bytes are taken as a block afterwards.
    pty.send(trackPacket("WRIT", kEmptyDrive, 0, 256) + packetBytes("STAT", 0, 0));
    EXPECT_EQ(pty.receive(20, kReplyWithin), packetBytes("WRIT", 1, 0) + statReply) << "empty slot";
    pty.send(trackPacket("WRIT", 0, 0, 9000) + packetBytes("STAT", 0, 0));
    EXPECT_EQ(pty.receive(20, kReplyWithin), packetBytes("WRIT", 1, 0) + statReply)
        << "longer than 8192";

    // Silences: each request gets nothing, and the "STAT" that follows in the same write is
    // the only answer.
    CommandPacket badSum = CommandPacket::make("STAT", 0, 0);
    // One flipped bit in byte 8 is enough for the packet to fail its checksum.
    badSum.bytes[8] ^= 1;
    const std::vector<std::pair<Bytes, const char*>> silent = {
        {trackPacket("READ", kEmptyDrive, 0, 256), "READ of an empty slot"},
        {trackPacket("READ", 0, 0, 8193), "READ longer than 8192"},
        {trackPacket("READ", 2, 35, 2192), "READ beyond the image"},
        {Bytes(badSum.bytes.begin(), badSum.bytes.end()), "bad packet checksum"},
        {packetBytes("stat", 0, 0), "lower-case letters"},
        {packetBytes("WSTA", 0, 0), "a reply's letters"},
    };
    for (const auto& [request, why] : silent) {
        expectNoAnswerTo(pty, request, statReply, why);
    }
    stopServer(*server);
}

// The trace says when a quiet poll has cut each piece, so the test sends on at that moment
// rather than guessing how long a poll takes on a loaded machine: headless only.
TEST_P(HeadlessReceiveTest, APacketCutByAQuietGapIsDroppedAndTheLineResynchronises) {
    const auto image = dir.makeImage("disk.dsk", 77 * 4384);
    auto server = serve({"--drive", "0=" + image.string(), "--trace"});
    // Only drive 0 is loaded, so the reply's mask is 1.
    const Bytes stat = packetBytes("STAT", 0, 0);
    const Bytes reply = packetBytes("STAT", 0, 1);

    // Four bytes, a quiet poll, the other six: both pieces are lost.
    pty.send(Bytes(stat.begin(), stat.begin() + 4));
    // The server's trace reports the cut, and the second piece is sent only after it, so the quiet
    // gap is certain and not timed.
    ASSERT_TRUE(server->awaitOut("cut by a quiet poll after 4 bytes", kReplyWithin))
        << server->out();
    pty.send(Bytes(stat.begin() + 4, stat.end()));
    ASSERT_TRUE(server->awaitOut("cut by a quiet poll after 6 bytes", kReplyWithin))
        << server->out();
    // The next whole packet is served, and first: the pieces got no answer, and the line has
    // resynchronised.
    pty.send(stat);
    // The whole packet is answered once, with nothing from the two lost pieces in front of it.
    EXPECT_EQ(pty.receive(10, kReplyWithin), reply);
    expectNoAnswerTo(pty, {}, reply, "nothing more came of the pieces");
    stopServer(*server);
}

TEST_P(WireTest, SeveralPacketsInOneWriteAndBytesAfterABlock) {
    const auto image = dir.makeImage("disk.dsk", 77 * 4384);
    auto server = serve({"--drive", "0=" + image.string()});
    const Bytes stat = packetBytes("STAT", 0, 0);
    const Bytes reply = packetBytes("STAT", 0, 1);

    // Several packets in one write are all served, in order.
    pty.send(stat + trackPacket("READ", 0, 3, 4384) + packetBytes("STAT", 0x0100, 3));
    // Three answers in order: a 10-byte STAT reply, the 4386-byte framed track 3 and another STAT
    // reply.
    EXPECT_EQ(pty.receive(10 + 4386 + 10, kReplyWithin),
              reply + blockOf(slice(image, 3 * 4384, 4384)) + reply);

    // Bytes after a track block are the next packet.
    const Bytes fresh(4384, 0x77);
    pty.send(trackPacket("WRIT", 0, 5, 4384));
    EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("WRIT", 0, 0));
    // The block and a STAT go in one write: the bytes past the block's end are parsed as the next
    // packet.
    pty.send(blockOf(fresh) + stat);
    EXPECT_EQ(pty.receive(20, kReplyWithin), packetBytes("WSTA", 0, 0) + reply);
    EXPECT_EQ(slice(image, 5 * 4384, 4384), fresh);
    expectNoAnswerTo(pty, {}, reply, "nothing more came of the block");
    stopServer(*server);
}

// The history options as each program takes them from its command line: a scratch drive
// serves its writes and never changes its file, an ordinary one keeps a history beside its
// image, and --no-history keeps none.
TEST_P(WireTest, ScratchAndHistoryOptionsFromTheCommandLine) {
    const auto scratch = dir.makeImage("scratch.dsk", 77 * 4384);
    const auto kept = dir.makeImage("kept.dsk", 77 * 4384);
    const auto plain = dir.makeImage("plain.dsk", 77 * 4384);
    const Bytes scratchBefore = testing::readWholeFile(scratch);
    // The history folder a server keeps beside an image: ".<name>.history" in the same folder.
    const auto historyOf = [&](const char* name) {
        return dir.path() / (std::string(".") + name + ".history");
    };
    // Runs both phases of a write of track 4 on the given drive and checks each reply.
    const auto write = [&](int drive, const Bytes& data) {
        pty.send(trackPacket("WRIT", drive, 4, 4384));
        EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("WRIT", 0, 0)) << "drive " << drive;
        pty.send(blockOf(data));
        EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("WSTA", 0, 0)) << "drive " << drive;
    };
    const Bytes fresh(4384, 0x5A);

    // Drive 0 is marked scratch; drive 1 is an ordinary drive with a 1M history limit.
    auto server = serve({"--drive", "0=" + scratch.string(), "--scratch", "0", "--drive",
                         "1=" + kept.string(), "--history-limit", "1M"});
    write(0, fresh);
    pty.send(trackPacket("READ", 0, 4, 4384));
    // The scratch drive serves back its own write even though its file is never changed.
    EXPECT_EQ(pty.receive(4386, kReplyWithin), blockOf(fresh)) << "the scratch drive's own write";
    write(1, fresh);
    EXPECT_EQ(slice(kept, 4 * 4384, 4384), fresh);
    stopServer(*server);
    // Checked after the stop, so nothing the server might still do on exit can change it.
    EXPECT_EQ(testing::readWholeFile(scratch), scratchBefore) << "the scratch image never changed";
    EXPECT_FALSE(std::filesystem::exists(historyOf("scratch.dsk")));
    EXPECT_TRUE(std::filesystem::exists(historyOf("kept.dsk"))) << "kept by default";

    // A fresh server on another drive; --no-history lets the write through to the file but keeps
    // no history.
    server = serve({"--drive", "2=" + plain.string(), "--no-history"});
    write(2, fresh);
    EXPECT_EQ(slice(plain, 4 * 4384, 4384), fresh);
    stopServer(*server);
    EXPECT_FALSE(std::filesystem::exists(historyOf("plain.dsk"))) << "--no-history";
}

// --revert of an image another server serves is refused however it serves it, with one line
// and exit 1, and the image stays as the server has it; with no server it goes back.
TEST_F(EndToEndTest, RevertIsRefusedWhileAServerServesTheImageWithOrWithoutItsHistory) {
    const auto image = dir.makeImage("disk.dsk", 77 * 4384);
    const Bytes original = readWholeFile(image);
    auto server = serve({"--drive", "0=" + image.string()});
    // A write through a normal server, so the image differs from the original and has a history
    // for --revert to use.
    pty.send(trackPacket("WRIT", 0, 4, 4384));
    ASSERT_EQ(pty.receive(10, kReplyWithin), packetBytes("WRIT", 0, 0));
    pty.send(blockOf(freshTrack(4384, 7)));
    ASSERT_EQ(pty.receive(10, kReplyWithin), packetBytes("WSTA", 0, 0));
    stopServer(*server);
    const Bytes written = readWholeFile(image);
    ASSERT_NE(written, original);

    // Two ways of serving the image that keep no history for this run; the revert is refused
    // either way.
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"--no-history"}, std::vector<std::string>{"--scratch", "0"}}) {
        SCOPED_TRACE(how.front());
        std::vector<std::string> args = {"--drive", "0=" + image.string()};
        args.insert(args.end(), how.begin(), how.end());
        server = serve(args);
        auto reverter = run({"--revert", image.string(), "--to", "1"});
        // Exit status 1 with exactly one error line saying another program serves the image.
        EXPECT_EQ(reverter->wait(kExitWithin), std::optional<int>(1)) << reverter->out();
        EXPECT_EQ(lineCount(reverter->err()), 1u) << reverter->err();
        EXPECT_NE(reverter->err().find("another program is serving"), std::string::npos)
            << reverter->err();
        // The refused revert leaves the image as the earlier write left it.
        EXPECT_EQ(readWholeFile(image), written);
        stopServer(*server);
    }
    // With every server stopped, --revert to 1 succeeds and restores the original bytes.
    auto reverter = run({"--revert", image.string(), "--to", "1"});
    EXPECT_EQ(reverter->wait(kExitWithin), std::optional<int>(0)) << reverter->err();
    EXPECT_EQ(readWholeFile(image), original);
}

// The five-second wait itself is measured on the fake clock in the transfer tests; this one
// real-time run shows the program waits at least that long and then answers, with a ceiling
// that a loaded machine keeps.
TEST_P(WireTest, ABlockOneByteShortGetsStatusTwoAfterFiveSeconds) {
    const auto image = dir.makeImage("mini.dsk", 35 * 2192);
    const Bytes before = testing::readWholeFile(image);
    auto server = serve({"--drive", "1=" + image.string()});

    pty.send(trackPacket("WRIT", 1, 3, 2192));
    ASSERT_EQ(pty.receive(10, kReplyWithin), packetBytes("WRIT", 0, 0));
    const auto accepted = std::chrono::steady_clock::now();
    Bytes block = blockOf(Bytes(2192, 0x42));
    // Drops the block's last byte, so the block can never complete and only the wait's end answers
    // it.
    block.pop_back();
    pty.send(block);
    constexpr auto kCeiling = 20s;
    // Status 2 in WSTA answers the incomplete block; 20 s is far above the wait itself.
    EXPECT_EQ(pty.receive(10, kCeiling), packetBytes("WSTA", 2, 0));
    const auto waited = std::chrono::steady_clock::now() - accepted;
    EXPECT_GE(waited, 4900ms) << "the block's five seconds, less the poll that took the packet";
    EXPECT_LE(waited, kCeiling);
    EXPECT_EQ(testing::readWholeFile(image), before) << "a bad block touches nothing";

    pty.send(packetBytes("STAT", 0, 0));
    // The mask 0x0002 shows drive 1 loaded, and a plain STAT is answered again at once.
    EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("STAT", 0, 2)) << "back to polling";
    stopServer(*server);
}

TEST_P(HeadlessReceiveTest, SigtermDuringServiceKeepsEveryAcknowledgedTrack) {
    const auto image = dir.makeImage("disk.dsk", 77 * 4384);
    auto server = serve({"--drive", "0=" + image.string()});
    // Each track t gets its own fill byte t + 1, so every track's contents can be told apart.
    const auto fresh = [](int track) { return Bytes(4384, static_cast<std::uint8_t>(track + 1)); };
    for (int t = 0; t < 10; ++t) {
        pty.send(trackPacket("WRIT", 0, t, 4384));
        ASSERT_EQ(pty.receive(10, kReplyWithin), packetBytes("WRIT", 0, 0)) << t;
        pty.send(blockOf(fresh(t)));
        ASSERT_EQ(pty.receive(10, kReplyWithin), packetBytes("WSTA", 0, 0)) << t;
    }
    // The stop comes in the middle of a data phase: the write is finished and answered first.
    pty.send(trackPacket("WRIT", 0, 10, 4384));
    ASSERT_EQ(pty.receive(10, kReplyWithin), packetBytes("WRIT", 0, 0));
    // kill() leaves the signal pending in the server before it returns, so the server has it
    // before it can read any of the block.
    server->signal(SIGTERM);
    pty.send(blockOf(fresh(10)));
    // The reply is kept rather than asserted, so the exit code and every earlier track are still
    // checked when it is wrong.
    const Bytes status = pty.receive(10, kReplyWithin);
    EXPECT_EQ(server->wait(kExitWithin), std::optional<int>(0)) << server->err();
    EXPECT_EQ(server->err(), "");
    for (int t = 0; t <= 10; ++t) {
        // Track 10 counts as written only if its write was acknowledged.
        if (t == 10 && status != packetBytes("WSTA", 0, 0)) {
            ADD_FAILURE() << "the last write was not acknowledged";
            continue;
        }
        EXPECT_EQ(slice(image, std::size_t(t) * 4384, 4384), fresh(t)) << "track " << t;
    }
}

#ifdef __linux__

// Whether the process is blocked in a write to its standard output.
bool writingStandardOutput(pid_t pid) {
    // Linux's /proc/<pid>/syscall begins with the number of the system call the process is blocked
    // in, then its first argument in hex, here fd 1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string fd;
    in >> number >> fd;
    return number == std::to_string(SYS_write) && fd == "0x1";
}

// Whoever reads the start line may send SIGTERM at once. The start line is held up here in
// a full pipe, so the server sits in the very write of it when the signal comes: the earliest
// moment a reader of the line could send it, made certain instead of a race.
TEST_F(EndToEndTest, SigtermTheMomentTheStartLineGoesOutIsACleanStop) {
    const auto image = dir.makeImage("disk.dsk", 35 * 2192);
    const Bytes before = readWholeFile(image);
    // Closes whichever pipe ends are still open when the test ends, however it ends.
    struct Pipe {
        int ends[2] = {-1, -1};
        ~Pipe() {
            closeEnd(0);
            closeEnd(1);
        }
        void closeEnd(int end) {
            if (ends[end] >= 0) {
                ::close(ends[end]);
                ends[end] = -1;
            }
        }
    } pipe;
    // Non-blocking while filling, so a full pipe makes write fail with EAGAIN instead of hanging
    // the test.
    ASSERT_EQ(::pipe2(pipe.ends, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    std::array<char, 4096> chunk{};
    // Full to the last byte: even a short line cannot go in.
    for (const std::size_t piece : {chunk.size(), std::size_t(1)}) {
        while (::write(pipe.ends[1], chunk.data(), piece) > 0) {
        }
        // The loop must have stopped because the pipe is full, not because of some other error.
        ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
    }
    // The server's write must wait for room, not fail.
    ASSERT_EQ(::fcntl(pipe.ends[1], F_SETFL, 0), 0) << std::strerror(errno);
    ChildSetup piped;
    piped.stdoutFd = pipe.ends[1];
    auto server =
        run({"--headless", "--port", pty.followerPath(), "--drive", "0=" + image.string()}, piped);
    // The test's own copy of the write end is closed, so read returns 0 once the server's copy
    // closes when it exits.
    pipe.closeEnd(1);

    // Waits until the server is blocked writing to its standard output, which can only be its
    // start line in the full pipe.
    ASSERT_TRUE(awaitTrue([&] { return writingStandardOutput(server->id()); }, kStartWithin))
        << "the server never wrote its start line: " << server->err();
    server->signal(SIGTERM);

    // Now the pipe is read, to its end: the start line comes after the filler.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kExitWithin;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipe.ends[0], POLLIN, 0};
        ::poll(&p, 1, 100);
        // The read end is still non-blocking, so an empty pipe gives -1 and the loop polls again.
        const ssize_t n = ::read(pipe.ends[0], chunk.data(), chunk.size());
        if (n == 0) {
            break;
        }
        if (n > 0) {
            out.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(server->wait(kExitWithin), std::optional<int>(0))
        << "ended by the signal's default action instead of its own stop; " << server->err();
    EXPECT_NE(out.find("corvid-server "), std::string::npos) << "the start line went out";
    EXPECT_NE(out.find("drive 0: " + image.string()), std::string::npos) << "and the drive";
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(readWholeFile(image), before);
}

#endif

TEST_F(EndToEndTest, BadInputIsOneLineANonZeroExitAndNothingOnDisk) {
    const auto image = dir.makeImage("good.dsk", 35 * 2192);
    const std::string good = "0=" + image.string();
    const std::string missing = (dir.path() / "missing.dsk").string();
    const std::string noPort = (dir.path() / "no-such-port").string();
    const std::string port = pty.followerPath();
    struct Row {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Row> rows = {
        {{"--headless", "--port", port, "--verbose"}, "unknown option \"--verbose\""},
        {{"--headless", "--port", port, "--baud", "115200"}, "baud rate \"115200\" is not one of"},
        {{"--headless", "--port", port, "--drive", "16=" + image.string()},
         "drive number \"16\" is outside 0 to 15"},
        {{"--headless", "--port", port, "--drive", good, "--drive", good},
         "drive 0 is given twice"},
        {{"--headless", "--port", port, "--drive", good, "--drive", "1=" + missing},
         "Cannot open file \"" + missing + "\". No such file or directory"},
        {{"--headless", "--port", port, "--drive", "1=" + dir.path().string()},
         "Cannot open file \"" + dir.path().string() + "\". Is a directory"},
        {{"--headless", "--port", noPort, "--drive", good},
         "Cannot open port \"" + noPort + "\": "},
    };
    const Bytes before = testing::readWholeFile(image);
    // Sorted names, so the comparison does not depend on directory order.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto filesBefore = listing();
    // Each row must exit non-zero with one error line containing its text, print nothing to
    // stdout, create no file and leave the image unchanged.
    for (const Row& row : rows) {
        auto server = run(row.args);
        const std::optional<int> code = server->wait(kExitWithin);
        ASSERT_TRUE(code.has_value()) << row.says << ": still running";
        EXPECT_NE(*code, 0) << row.says;
        const std::string err = server->err();
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find(row.says), std::string::npos) << err;
        EXPECT_EQ(server->out(), "") << row.says << ": nothing served";
        EXPECT_EQ(listing(), filesBefore) << row.says;
        EXPECT_EQ(testing::readWholeFile(image), before) << row.says;
    }
    // A zero wait for even one byte: none of the failed starts wrote to the line.
    EXPECT_EQ(pty.receive(1, 0ms), Bytes{}) << "nothing went out on the line";
}

TEST_F(EndToEndTest, StartUpLinesTraceAndInformation) {
    const auto image = dir.makeImage("disk.dsk", 35 * 2192);
    {
        // "460.8K" has to come out as 460800 in the start line.
        auto server = serve({"--baud", "460.8K", "--drive", "4=" + image.string(), "--trace"});
        pty.send(packetBytes("STAT", 0x0002, 9));
        // Drive 4 loaded gives the mask bit 4, 0x0010.
        EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("STAT", 0, 0x0010));
        EXPECT_TRUE(server->awaitOut("loaded drives: 4", 2s));
        stopServer(*server);
        const std::string out = server->out();
        EXPECT_NE(out.find("serving " + pty.followerPath() + " at 460800 baud"), std::string::npos)
            << out;
        EXPECT_NE(out.find("drive 4: " + image.string()), std::string::npos) << out;
        EXPECT_TRUE(std::regex_search(
            out,
            std::regex(R"(\n\d\d:\d\d:\d\d\.\d\d\d got STAT drive 2 head unloaded track 9\n)")))
            << out;
        EXPECT_TRUE(std::regex_search(
            out, std::regex(R"(\n\d\d:\d\d:\d\d\.\d\d\d sent STAT, loaded drives: 4\n)")))
            << out;
    }
    {
        auto server = serve({"--drive", "4=" + image.string()});
        pty.send(packetBytes("STAT", 0, 0));
        EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("STAT", 0, 0x0010));
        stopServer(*server);
        // Without --trace the output has 3 lines in all.
        EXPECT_EQ(lineCount(server->out()), 3u)
            << "without --trace nothing but the start-up lines and the one at the stop: "
            << server->out();
        // The stop line counts this run's single STAT: 10 bytes each way.
        EXPECT_NE(server->out().find("\nline at stop: 1 packet (read 0, write 0, stat 1), 10 bytes "
                                     "in, 10 out; faults: none\n"),
                  std::string::npos)
            << server->out();
    }
    // Each information flag exits 0 with output on stdout and nothing on stderr.
    for (const char* flag : {"--help", "--version", "--list-ports"}) {
        auto info = run({flag});
        EXPECT_EQ(info->wait(10s), std::optional<int>(0)) << flag;
        EXPECT_NE(info->out(), "") << flag;
        EXPECT_EQ(info->err(), "") << flag;
    }
}

#ifdef __linux__

TEST_P(HeadlessReceiveTest, APortThatGoesAwayIsOpenedAgainOnceItIsBack) {
    // The server is given a link, as /dev/serial/by-id gives one; the pty behind it is pulled
    // and a new one plugged in under the same name.
    const auto link = dir.path() / "port";
    std::filesystem::create_symlink(pty.followerPath(), link);
    // The port is given as the link's path, so the server can find a new pty under the same name.
    auto server = serve(link.string(), {});
    pty.send(packetBytes("STAT", 0, 0));
    EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("STAT", 0, 0));

    pty.hangUp();
    ASSERT_TRUE(server->awaitErr(" lost, waiting for it to return", kReplyWithin)) << server->err();
    // CPU ticks are sampled at the moment of loss, so the check below covers only the time the
    // port was away.
    const long ticksWhenLost = testing::cpuTicks(server->id());
    std::this_thread::sleep_for(kPortAwayFor);  // the server's own retry interval, see there
    PtyPair second;
    std::filesystem::remove(link);
    // The link is moved to the new pty's follower, as a device coming back under the same name
    // would be.
    std::filesystem::create_symlink(second.followerPath(), link);
    ASSERT_TRUE(server->awaitErr(" back, open at ", kBackWithin)) << server->err();
    // Fewer than 50 ticks while away: the server sleeps between tries rather than spinning.
    EXPECT_LT(testing::cpuTicks(server->id()) - ticksWhenLost, 50)
        << "no busy loop while it is away";

    second.send(packetBytes("STAT", 0, 0));
    EXPECT_EQ(second.receive(10, kReplyWithin), packetBytes("STAT", 0, 0));
    stopServer(*server);
    const std::string err = server->err();
    // Exactly two stderr lines: the loss and the return.
    EXPECT_EQ(lineCount(err), 2u) << "said once that it was lost, once that it is back: " << err;
}
#endif

// Copies bytes between the leaders of two ptys, so one program's port reaches another's.
class Relay {
  public:
    // The pump thread starts in the constructor. stop is declared before thread, so it already
    // exists when pump first reads it.
    Relay(int a, int b) : thread([this, a, b] { pump(a, b); }) {}
    // pump sees stop within one 10 ms poll, so the join does not wait long.
    ~Relay() {
        stop = true;
        thread.join();
    }

  private:
    void pump(int a, int b) {
        std::array<std::uint8_t, 8192> buf{};
        while (!stop) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            // The short timeout makes the loop check stop at least every 10 ms even when no bytes
            // flow.
            if (::poll(fds, 2, 10) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & POLLIN) {
                    const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
                    // Bytes read from a go to b, and bytes read from b go to a.
                    const int to = i == 0 ? b : a;
                    // Writes until every byte read is passed on, waiting up to 100 ms for room
                    // each time a write takes nothing.
                    for (ssize_t done = 0; n > 0 && done < n;) {
                        const ssize_t w = ::write(to, buf.data() + done, std::size_t(n - done));
                        if (w > 0) {
                            done += w;
                        } else {
                            pollfd out{to, POLLOUT, 0};
                            ::poll(&out, 1, 100);
                        }
                    }
                }
            }
        }
    }
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST_F(EndToEndTest, TheControllerProgramAgainstTheServerProgram) {
    PtyPair controllerSide;
    ASSERT_TRUE(controllerSide.ok());
    const auto image = dir.makeImage("mini.dsk", 35 * 2192);
    auto server = serve({"--drive", "1=" + image.string()});
    Relay relay(pty.leaderFd(), controllerSide.leaderFd());
    const std::string port = controllerSide.followerPath();
    // Prepends the controller side's port, runs the controller, and returns its exit code, with -1
    // if it did not end within 30 s, together with its stdout and stderr.
    const auto control = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", port});
        auto c = run(args, {}, kController);
        const std::optional<int> code = c->wait(30s);
        return std::make_tuple(code.value_or(-1), c->out(), c->err());
    };

    auto [code, out, err] = control({"stat"});
    EXPECT_EQ(code, 0) << err;
    // Only drive 1 is loaded, giving mask $0002.
    EXPECT_EQ(out, "loaded drives: 1 (mask $0002)\n");

    const auto track = dir.path() / "track.bin";
    std::tie(code, out, err) = control({"read", "1", "3", "2192", "-o", track.string()});
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(testing::readWholeFile(track), slice(image, 3 * 2192, 2192));

    const auto fresh = dir.makeFile("fresh.bin", Bytes(2192, 0x99));
    std::tie(code, out, err) = control({"write", "1", "4", "2192", "-i", fresh.string()});
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(slice(image, 4 * 2192, 2192), Bytes(2192, 0x99));

    const auto copy = dir.path() / "copy.dsk";
    std::tie(code, out, err) =
        control({"copy-out", "1", "--track-len", "2192", "--tracks", "35", copy.string()});
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(testing::readWholeFile(copy), testing::readWholeFile(image));

    Bytes changed = testing::readWholeFile(copy);
    // 20 × 2192 is the first byte of track 20, so exactly one track differs.
    changed[20 * 2192] ^= 0x5A;
    const auto other = dir.makeFile("other.dsk", changed);
    std::tie(code, out, err) = control({"verify", "1", "--track-len", "2192", other.string()});
    // verify exits 1 and names the track that differs.
    EXPECT_EQ(code, 1) << "one track differs: " << out;
    EXPECT_NE(out.find("track 20 differs"), std::string::npos) << out;
    // copy-in writes the changed file to the drive; the second verify then finds no difference.
    std::tie(code, out, err) = control({"copy-in", "1", "--track-len", "2192", other.string()});
    EXPECT_EQ(code, 0) << err;
    std::tie(code, out, err) = control({"verify", "1", "--track-len", "2192", other.string()});
    EXPECT_EQ(code, 0) << out << err;
    EXPECT_EQ(testing::readWholeFile(image), changed);

    std::tie(code, out, err) = control({"--timeout", "200", "read", "0", "0", "256"});
    // --timeout 200 keeps the wait short; an unanswered READ ends with exit 3.
    EXPECT_EQ(code, 3) << "an empty slot is silent: no answer";
    std::tie(code, out, err) =
        control({"--tries", "1", "write", "0", "0", "2192", "-i", fresh.string()});
    EXPECT_EQ(code, 1) << "refused";
    std::tie(code, out, err) = control({"bench", "1", "--track-len", "2192", "--tracks", "35"});
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(out.find("requests/s"), std::string::npos) << out;
    stopServer(*server);
}

TEST_F(EndToEndTest, TheHeadlessDemoServesAndCleansUp) {
    auto demo = run({"--demo", "--headless"});
    // Waits for the demo's trace line for track 2 on drive 0 before stopping it with SIGINT.
    ASSERT_TRUE(demo->awaitOut("sent track block, drive 0 track 2 ", 20s))
        << demo->out() << demo->err();
    demo->signal(SIGINT);
    EXPECT_EQ(demo->wait(10s), std::optional<int>(0)) << demo->err();
    const std::string out = demo->out();
    // The first capture group is the folder holding the demo's sample.dsk.
    const std::smatch found = [&] {
        std::smatch m;
        std::regex_search(out, m, std::regex(R"(drive 0: (\S+)/sample\.dsk)"));
        return m;
    }();
    // A match plus its one group gives size 2; anything else means the drive line was not found.
    ASSERT_EQ(found.size(), 2u) << out;
    EXPECT_FALSE(std::filesystem::exists(found[1].str())) << "the sample's folder is removed";
    // Drive 1 serves a sample.dsk in the same folder as drive 0.
    EXPECT_NE(out.find("drive 1: " + found[1].str() + "/sample.dsk"), std::string::npos);
}

}  // namespace
}  // namespace corvid

namespace corvid {
namespace {

// Opens a pseudo-terminal's follower raw and not waiting, as a port is opened.
int openRawPort(const std::string& path) {
    // O_NONBLOCK lets reads and writes return at once; cfmakeraw turns off line editing and
    // translation so bytes pass through unchanged.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        termios raw{};
        ::tcgetattr(fd, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
    return fd;
}

// Writes every byte, waiting up to 3 s for room whenever a write takes nothing. A failed ASSERT
// returns from this void helper.
void sendAll(int fd, const Bytes& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            ASSERT_GT(::poll(&p, 1, 3000), 0) << "the relay stopped taking bytes";
        }
    }
}

// Reads until count bytes have come, or returns what has come so far once 3 s pass with no byte.
Bytes receiveAll(int fd, std::size_t count) {
    Bytes got(count);
    std::size_t done = 0;
    while (done < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) {
            break;
        }
        const ssize_t n = ::read(fd, got.data() + done, count - done);
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    got.resize(done);
    return got;
}

TEST(LineRelayTest, CarriesBothWaysIntactAndNeverFasterThanTheLine) {
    TempDir logs;
    // The relay prints the paths of its two sides, which the test then opens as ports.
    ChildProcess relay({CORVID_RELAY_BIN, "--baud", "460800"}, logs.path());
    const auto controllerSide = relay.awaitOutLine("controller side: ", kStartWithin);
    const auto serverSide = relay.awaitOutLine("server side: ", kStartWithin);
    ASSERT_TRUE(controllerSide && serverSide) << relay.out() << relay.err();
    const int controller = openRawPort(*controllerSide);
    const int server = openRawPort(*serverSide);
    ASSERT_GE(controller, 0);
    ASSERT_GE(server, 0);

    Bytes up(3000);
    Bytes down(5000);
    for (std::size_t i = 0; i < up.size(); ++i) {
        // Patterns from i × 7 and i × 13 + 1, cut to a byte, so lost, repeated or shifted bytes
        // show as a mismatch.
        up[i] = static_cast<std::uint8_t>(i * 7);
    }
    for (std::size_t i = 0; i < down.size(); ++i) {
        down[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    const auto began = std::chrono::steady_clock::now();
    // The other direction runs on its own thread, so bytes flow both ways at the same time.
    std::thread back([&] { sendAll(server, down); });
    sendAll(controller, up);
    EXPECT_EQ(receiveAll(server, up.size()), up) << "controller to server";
    back.join();
    EXPECT_EQ(receiveAll(controller, down.size()), down) << "server to controller";
    // A loaded machine can only make it slower; faster would be a line that is not one.
    const auto took = std::chrono::steady_clock::now() - began;
    // At 10 bits a byte, 5000 × 10 × 1000000 / 460800 = 108506 µs, which is the least time the
    // 5000 bytes can take.
    EXPECT_GE(took, std::chrono::microseconds(5000 * 10 * 1'000'000ll / 460800))
        << "5000 bytes need 108.5 ms at 460800 baud";

    ::close(controller);
    ::close(server);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(kExitWithin), std::optional<int>(0)) << relay.err();
}

// A slow line: an 8194-byte block takes 8.5 s at 9600 baud, through the relay at that pace,
// and the data phase waits long enough for it.
TEST_F(EndToEndTest, AWholeBlockAt9600BaudIsWritten) {
    TempDir logs;
    ChildProcess relay({CORVID_RELAY_BIN, "--baud", "9600"}, logs.path());
    const auto controllerSide = relay.awaitOutLine("controller side: ", kStartWithin);
    const auto serverSide = relay.awaitOutLine("server side: ", kStartWithin);
    ASSERT_TRUE(controllerSide && serverSide) << relay.out() << relay.err();
    const auto image = dir.makeImage("disk.dsk", 77 * 8192);
    // The server gets the relay's server side and the same 9600 baud.
    auto server = serve(*serverSide, {"--baud", "9600", "--drive", "0=" + image.string()});
    const int controller = openRawPort(*controllerSide);
    ASSERT_GE(controller, 0);
    // receiveAll gives up after 3 s without a byte, so this loop calls it again until count bytes
    // have come or the time runs out.
    const auto receiveWithin = [controller](std::size_t count, std::chrono::seconds within) {
        Bytes got;
        const auto until = std::chrono::steady_clock::now() + within;
        while (got.size() < count && std::chrono::steady_clock::now() < until) {
            const Bytes more = receiveAll(controller, count - got.size());
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    };

    sendAll(controller, trackPacket("WRIT", 0, 3, 8192));
    ASSERT_EQ(receiveWithin(10, std::chrono::seconds(3)), packetBytes("WRIT", 0, 0));
    const Bytes fresh = freshTrack(8192, 21);
    const auto began = std::chrono::steady_clock::now();
    sendAll(controller, blockOf(fresh));
    // 8194 bytes at 9600 baud need about 8.5 s, so the WSTA gets up to 20 s.
    EXPECT_EQ(receiveWithin(10, std::chrono::seconds(20)), packetBytes("WSTA", 0, 0));
    // 8194 × 10 bits / 9600 baud = 8.535 s: the block cannot pass through a paced relay any
    // faster.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(8535))
        << "paced as the line is";
    EXPECT_EQ(slice(image, 3 * 8192, 8192), fresh);

    ::close(controller);
    stopServer(*server);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(kExitWithin), std::optional<int>(0)) << relay.err();
}

}  // namespace
}  // namespace corvid
