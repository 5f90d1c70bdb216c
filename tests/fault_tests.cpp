// Faults under the real headless server, in both receive modes: a file-size limit, images
// damaged under a mounted drive, the port going away in a data phase.
#include <thread>

#include "await.h"
#include "server_process_fixture.h"

namespace corvid {
namespace {

using namespace testing;
using ServerFaultTest = ServerProcessTest;

// The faults that meet the receive path, with the 10 ms poller and with --low-latency.
using ReceiveFaultTest = ReceiveModeTest;
INSTANTIATE_TEST_SUITE_P(Receive, ReceiveFaultTest, ::testing::ValuesIn(kReceiveModes),
                         nameOfReceiveMode);

constexpr int kTrack = 4384;

bool ignoresFileSizeSignal(pid_t pid) {
    const auto mask = procStatus(pid, "SigIgn");
    return mask && (std::stoull(*mask, nullptr, 16) >> (SIGXFSZ - 1) & 1) != 0;
}

TEST_P(ReceiveFaultTest, AWritePastTheFileSizeLimitIsStatusThreeAndServingGoesOn) {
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
    struct Program {
        std::vector<std::string> args;
        // The name the process ends up with: asked for the window, corvid-server hands over
        // to corvid-server-window in the same process (the kernel keeps 15 characters of it).
        std::string name;
        const char* what;
    };
    const std::vector<Program> programs = {
        {{}, std::string("corvid-server-window").substr(0, 15), "the window"},
        {{"--headless", "--port", pty.followerPath()}, "corvid-server", "the headless server"},
    };
    for (const Program& each : programs) {
        // Named apart: clang 14 lets no lambda capture a structured binding.
        const std::string& name = each.name;
        const char* const what = each.what;
        auto program = run(each.args, offscreen);
        ASSERT_TRUE(program->started()) << what;
        // Until the exec the child is a copy of this test, with the test's signals; the
        // window prints nothing to wait for, so its signal mask is watched instead.
        const bool ignored = awaitTrue(
            [&] {
                return procStatus(program->id(), "Name") == name &&
                       ignoresFileSizeSignal(program->id());
            },
            kStartWithin);
        EXPECT_TRUE(ignored) << what;
        EXPECT_FALSE(program->wait(0ms).has_value()) << what << " is running: " << program->err();
    }
}

TEST_P(ReceiveFaultTest, ImagesTruncatedOrDeletedUnderMountedDrives) {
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

TEST_P(ReceiveFaultTest, ThePortVanishingInAWriteDataPhase) {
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

        ASSERT_TRUE(server->awaitErr(" lost, waiting for it to return", kReplyWithin, round + 1))
            << when << ": " << server->err();
        const long ticksWhenLost = cpuTicks(server->id());
        std::this_thread::sleep_for(kPortAwayFor);  // the server's own retry interval
        EXPECT_LT(cpuTicks(server->id()) - ticksWhenLost, 50) << when << ": no busy loop";
        EXPECT_EQ(readWholeFile(image), before) << when << ": the image is untouched";

        line = std::make_unique<PtyPair>();
        std::filesystem::remove(link);
        std::filesystem::create_symlink(line->followerPath(), link);
        ASSERT_TRUE(server->awaitErr(" back, open at ", kBackWithin, round + 1))
            << when << ": " << server->err();
        line->send(packetBytes("STAT", 0, 0));
        EXPECT_EQ(line->receive(10, kReplyWithin), packetBytes("STAT", 0, 1)) << when;
    }
    const Bytes whole = freshTrack(kTrack, 6);
    EXPECT_EQ(writeTrack(*line, 0, 7, whole), packetBytes("WSTA", 0, 0)) << "writes work again";
    EXPECT_EQ(slice(image, 7 * kTrack, kTrack), whole);
    stopServer(*server);
}

TEST_F(ServerFaultTest, ACraftedHistoryIsSetAsideInOneLineAndTheDriveServesOn) {
    const auto image = dir.makeImage("a.dsk", 10 * kTrack);
    const auto history = dir.path() / ".a.dsk.history";
    // A checkpoint file of 1 TiB that holds nothing: sparse, it costs no disk.
    const auto craft = [&] {
        std::filesystem::create_directory(history);
        dir.makeFile(".a.dsk.history/0000000001.seg", {});
        std::filesystem::resize_file(history / "0000000001.seg", 1ull << 40);
    };
    craft();

    auto lister = run({"--history", image.string()});
    EXPECT_EQ(lister->wait(kExitWithin), std::optional<int>(1)) << lister->err();
    EXPECT_NE(lister->err().find(image.string() + ": its history is damaged ("), std::string::npos)
        << lister->err();
    EXPECT_TRUE(std::filesystem::exists(history / "0000000001.seg")) << "the listing moves nothing";

    auto server = serve({"--drive", "0=" + image.string()});
    const Bytes data = freshTrack(kTrack, 1);
    EXPECT_EQ(writeTrack(pty, 0, 3, data), packetBytes("WSTA", 0, 0));
    EXPECT_EQ(slice(image, 3 * kTrack, kTrack), data);
    pty.send(packetBytes("STAT", 0, 0));
    EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("STAT", 0, 1)) << "the drive serves on";
    const std::optional<std::string> peak = procStatus(server->id(), "VmHWM");
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(std::stol(*peak), 64 * 1024) << "kB at the most; the file is never read whole";
    stopServer(*server);
    const std::string said = server->err();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("drive 0: the history was damaged ("), std::string::npos) << said;
    EXPECT_NE(said.find("set aside as \".a.dsk.history.damaged-"), std::string::npos) << said;
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with(".a.dsk.history.damaged-")) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(aside[0] / "0000000001.seg"), 1ull << 40) << "kept";

    // The write went into a new history, and the crafted one is refused by a revert as well.
    std::filesystem::remove_all(history);
    craft();
    const Bytes before = readWholeFile(image);
    auto reverter = run({"--revert", image.string(), "--to", "1"});
    EXPECT_EQ(reverter->wait(kExitWithin), std::optional<int>(1)) << reverter->err();
    EXPECT_NE(reverter->err().find("the history was damaged ("), std::string::npos)
        << reverter->err();
    EXPECT_EQ(readWholeFile(image), before);
}

}  // namespace
}  // namespace corvid
