// The control page on the real headless server: the API changes the drives the line serves,
// and the state file follows. The page's own edge cases run against a fake (control_page_tests);
// its safety over the wire against this program and the Windows one (control_page_safety_tests).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/session/mount_memory.h"
#include "http_client.h"
#include "server_process_fixture.h"

namespace corvid::testing {
namespace {

// Bytes per track: readTrack asks for one track and waits for kTrackLen + 2 bytes, the size
// blockOf's expected replies are compared at.
constexpr int kTrackLen = 4384;
// 77 × 4384 = 337568 bytes, which the history answer reports as the image's "bytes".
constexpr std::uint64_t k8inBytes = 77 * kTrackLen;

class ControlPageRealTest : public ServerProcessTest {
  protected:
    void SetUp() override {
        ServerProcessTest::SetUp();
        // The base fixture may skip the test; nothing more is set up then.
        if (IsSkipped()) {
            return;
        }
        // The folder the page mounts from by name; tests copy images into it.
        std::filesystem::create_directories(images);
        // Zero means no free loopback port was found, which the assertion turns into a failure.
        controlPort = freeLoopbackPort();
        ASSERT_NE(controlPort, 0) << "no loopback port to listen on";
    }
    // Arguments that start the control page on the chosen loopback port, serving names from the
    // images folder.
    std::vector<std::string> controlArgs() const {
        return {"--control", "127.0.0.1:" + std::to_string(controlPort), "--images",
                images.string()};
    }
    // Sends a READ packet for one track of one drive and waits up to kReplyWithin for the whole
    // reply.
    Bytes readTrack(int drive, int track) const {
        pty.send(trackPacket("READ", drive, track, kTrackLen));
        return pty.receive(kTrackLen + 2, kReplyWithin);
    }

    const std::filesystem::path images = dir.path() / "images";
    std::uint16_t controlPort = 0;
};

TEST_F(ControlPageRealTest, TheApiChangesWhatTheLineServes) {
    TempDir folder;
    const std::filesystem::path cpm = folder.makeImage("cpm.dsk", k8inBytes);
    // Mounts through the API name an image inside the images folder, so the image is copied there.
    std::filesystem::copy_file(cpm, images / "cpm.dsk");
    const std::filesystem::path served = images / "cpm.dsk";
    const std::filesystem::path state = dir.path() / "drives.state";

    std::vector<std::string> args = controlArgs();
    args.insert(args.end(), {"--state", state.string()});
    auto server = serve(args);
    // The server announces the page's address on stdout once it listens.
    EXPECT_TRUE(server->awaitOut(
        "control page: http://127.0.0.1:" + std::to_string(controlPort) + "/", kStartWithin))
        << server->out();

    // The request gives only the name; the answer echoes the name, not a full path.
    const HttpAnswer mounted =
        request(controlPort, "POST", "/api/drives/1/mount", R"({"image": "cpm.dsk"})");
    ASSERT_EQ(mounted.status, 200) << mounted.body;
    EXPECT_NE(mounted.body.find(R"("image":"cpm.dsk")"), std::string::npos) << mounted.body;
    // Track 3 starts at 3 × 4384 = 13152 bytes into the file.
    EXPECT_EQ(readTrack(1, 3), blockOf(slice(served, 3 * kTrackLen, kTrackLen)))
        << "the mounted image's own bytes";
    // After the read, drive 1's lamps are lit and it shows track 3.
    const HttpAnswer lit = request(controlPort, "GET", "/api/drives");
    EXPECT_NE(
        lit.body.find(
            R"("lamps":{"enable":true,"head":true},"protected":false,"scratch":false,"track":3)"),
        std::string::npos)
        << "the read shows on the drive's lamps and track: " << lit.body;

    const HttpAnswer protectedNow =
        request(controlPort, "POST", "/api/drives/1/protect", R"({"on": true})");
    ASSERT_EQ(protectedNow.status, 200) << protectedNow.body;
    const Bytes before = readWholeFile(served);
    // On a protected drive, the reply is packetBytes("WRIT", 1, 0) instead of the WSTA 0, 0 a good
    // write gets, and the file stays byte for byte the same.
    EXPECT_EQ(writeTrack(pty, 1, 2, freshTrack(kTrackLen, 7)), packetBytes("WRIT", 1, 0))
        << "refused before any block is taken";
    EXPECT_EQ(readWholeFile(served), before);
    // The state file holds the full served path and the protection set through the API.
    EXPECT_EQ(readStateFile(state).mounts,
              (std::vector<RememberedMount>{{1, true, served.string()}}))
        << "the state file follows every change";

    const HttpAnswer unmounted = request(controlPort, "POST", "/api/drives/1/unmount");
    ASSERT_EQ(unmounted.status, 200) << unmounted.body;
    // The drive's image becomes JSON null, and the state file loses its only entry.
    EXPECT_NE(unmounted.body.find(R"("image":null)"), std::string::npos) << unmounted.body;
    EXPECT_TRUE(readStateFile(state).mounts.empty());
    stopServer(*server);
}

// A drive's history through the API: what was written after each checkpoint, a revert that
// gives the image back byte for byte (and that the line then serves), and scratch mounts.
TEST_F(ControlPageRealTest, HistoryRevertAndScratchThroughTheApi) {
    TempDir folder;
    std::filesystem::copy_file(folder.makeImage("cpm.dsk", k8inBytes), images / "cpm.dsk");
    const std::filesystem::path served = images / "cpm.dsk";
    const Bytes original = readWholeFile(served);
    auto server = serve(controlArgs());
    ASSERT_TRUE(server->awaitOut("control page: ", kStartWithin)) << server->err();

    ASSERT_EQ(request(controlPort, "POST", "/api/drives/1/mount", R"({"image": "cpm.dsk"})").status,
              200);
    // Track 2 is written twice and track 5 once; each good write is answered WSTA 0, 0.
    const Bytes written = freshTrack(kTrackLen, 11);
    const Bytes wstaOk = packetBytes("WSTA", 0, 0);
    ASSERT_EQ(writeTrack(pty, 1, 2, written), wstaOk);
    ASSERT_EQ(writeTrack(pty, 1, 2, written), wstaOk);
    ASSERT_EQ(writeTrack(pty, 1, 5, written), wstaOk);

    const HttpAnswer listed = request(controlPort, "GET", "/api/drives/1/history");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_TRUE(listed.body.starts_with(
        R"({"drive":1,"image":"cpm.dsk","checkpoints":[{"checkpoint":1,"time":")"))
        << listed.body;
    // Written ranges come from the track numbers: track 2 starts at 2 × 4384 = 8768 and track 5 at
    // 5 × 4384 = 21920. "times" counts writes per track, so track 2 shows 2.
    EXPECT_NE(listed.body.find(R"("reason":"mounted","revertedTo":null,"bytes":337568,)"
                               R"("written":[{"track":2,"offset":8768,"bytes":4384,"times":2},)"
                               R"({"track":5,"offset":21920,"bytes":4384,"times":1}])"),
              std::string::npos)
        << listed.body;

    // Checkpoint 1 is the one taken at the mount, so reverting to it undoes all three writes.
    const HttpAnswer reverted =
        request(controlPort, "POST", "/api/drives/1/revert", R"({"checkpoint": 1})");
    ASSERT_EQ(reverted.status, 200) << reverted.body;
    // The revert answer carries the checkpoint reverted to and a further checkpoint number.
    EXPECT_NE(reverted.body.find(R"("drive":1,"revertedTo":1,"checkpoint":)"), std::string::npos)
        << reverted.body;
    EXPECT_EQ(readWholeFile(served), original) << "byte for byte as at the mount";
    // Reading through the line after the revert shows the file's bytes, so nothing stale is
    // served.
    EXPECT_EQ(readTrack(1, 2), blockOf(slice(served, 2 * kTrackLen, kTrackLen)))
        << "the line serves the image as reverted";

    // A checkpoint asked for keeps the image as it is then, for a revert after later writes.
    const Bytes kept = freshTrack(kTrackLen, 23);
    ASSERT_EQ(writeTrack(pty, 1, 9, kept), wstaOk);
    const HttpAnswer asked = request(controlPort, "POST", "/api/drives/1/checkpoint");
    ASSERT_EQ(asked.status, 200) << asked.body;
    const std::string prefix = R"({"drive":1,"checkpoint":)";
    ASSERT_TRUE(asked.body.starts_with(prefix)) << asked.body;
    // Takes the checkpoint number as the text between the prefix and the final '}', which holds
    // only while the answer ends right after the number.
    const std::string checkpoint =
        asked.body.substr(prefix.size(), asked.body.size() - prefix.size() - 1);
    EXPECT_NE(
        request(controlPort, "GET", "/api/drives/1/history").body.find(R"("reason":"requested")"),
        std::string::npos);
    // Track 9 is overwritten after the asked-for checkpoint, so the revert below has something to
    // undo.
    ASSERT_EQ(writeTrack(pty, 1, 9, written), wstaOk);
    ASSERT_EQ(request(controlPort, "POST", "/api/drives/1/revert",
                      R"({"checkpoint": )" + checkpoint + "}")
                  .status,
              200);
    EXPECT_EQ(slice(served, 9 * kTrackLen, kTrackLen), kept) << "back to the checkpoint asked for";
    // Reverting to checkpoint 1 still works after a later revert, and restores the whole original
    // file.
    ASSERT_EQ(request(controlPort, "POST", "/api/drives/1/revert", R"({"checkpoint": 1})").status,
              200);
    ASSERT_EQ(readWholeFile(served), original);

    // A scratch drive serves writes, the file never changes, and it keeps no history.
    const HttpAnswer scratch = request(controlPort, "POST", "/api/drives/2/mount",
                                       R"({"image": "cpm.dsk", "scratch": true})");
    ASSERT_EQ(scratch.status, 200) << scratch.body;
    EXPECT_NE(scratch.body.find(R"("drive":2,"geometry":"8in","image":"cpm.dsk")"),
              std::string::npos)
        << "the mount's answer as ever: " << scratch.body;
    // A scratch drive reports that it keeps no history.
    EXPECT_NE(scratch.body.find(R"("keepsHistory":false,)"), std::string::npos) << scratch.body;
    EXPECT_NE(scratch.body.find(R"("scratch":true,)"), std::string::npos) << scratch.body;
    EXPECT_NE(request(controlPort, "GET", "/api/drives")
                  .body.find(R"("image":"cpm.dsk","keepsHistory":true,)"),
              std::string::npos)
        << "drive 1 keeps a history";
    // The write is answered as usual and reads back, but the file on disk does not change.
    ASSERT_EQ(writeTrack(pty, 2, 7, written), wstaOk);
    EXPECT_EQ(readTrack(2, 7), blockOf(written));
    EXPECT_EQ(readWholeFile(served), original);

    struct Row {
        const char* what;
        const char* method;
        std::string target;
        std::string body;
        int status;
        const char* says;
    };
    // Unknown drives give 404, drive states that forbid the action give 409, bad bodies give 400,
    // and wrong methods give 405.
    const Row rows[] = {
        {"no such drive", "GET", "/api/drives/16/history", "", 404, "no drive 16 is served"},
        {"no image", "GET", "/api/drives/3/history", "", 409, "drive 3 holds no image"},
        {"a scratch drive", "GET", "/api/drives/2/history", "", 409, "scratch"},
        {"revert of a scratch drive", "POST", "/api/drives/2/revert", R"({"checkpoint": 1})", 409,
         "scratch"},
        {"revert with no image", "POST", "/api/drives/3/revert", R"({"checkpoint": 1})", 409,
         "drive 3 holds no image"},
        {"a checkpoint not kept", "POST", "/api/drives/1/revert", R"({"checkpoint": 99})", 404,
         "drive 1 has no checkpoint 99"},
        {"checkpoint 0", "POST", "/api/drives/1/revert", R"({"checkpoint": 0})", 400,
         "must be a checkpoint's number (1 or more)"},
        {"a text number", "POST", "/api/drives/1/revert", R"({"checkpoint": "1"})", 400,
         "must be a checkpoint's number"},
        {"a fraction", "POST", "/api/drives/1/revert", R"({"checkpoint": 1.5})", 400,
         "must be a checkpoint's number"},
        {"no checkpoint", "POST", "/api/drives/1/revert", R"({})", 400,
         "must be a checkpoint's number"},
        {"malformed JSON", "POST", "/api/drives/1/revert", R"({"checkpoint": )", 400,
         "malformed JSON"},
        {"not an object", "POST", "/api/drives/1/revert", R"([1])", 400, "a JSON object"},
        {"checkpoint of a scratch drive", "POST", "/api/drives/2/checkpoint", "", 409, "scratch"},
        {"checkpoint with no image", "POST", "/api/drives/3/checkpoint", "", 409,
         "drive 3 holds no image"},
        {"checkpoint of no such drive", "POST", "/api/drives/16/checkpoint", "", 404,
         "no drive 16 is served"},
        {"checkpoint by GET", "GET", "/api/drives/1/checkpoint", "", 405, "method not allowed"},
        {"history by POST", "POST", "/api/drives/1/history", "{}", 405, "method not allowed"},
        {"revert by GET", "GET", "/api/drives/1/revert", "", 405, "method not allowed"},
        {"scratch not a flag", "POST", "/api/drives/3/mount",
         R"({"image": "cpm.dsk", "scratch": 1})", 400, "scratch\\\" must be true or false"},
        {"protected scratch", "POST", "/api/drives/3/mount",
         R"({"image": "cpm.dsk", "scratch": true, "protect": true})", 400, "go against each other"},
    };
    // Each row is a separate request against the same running server, after the drives set up
    // above.
    for (const Row& row : rows) {
        const HttpAnswer answer = request(controlPort, row.method, row.target, row.body);
        EXPECT_EQ(answer.status, row.status) << row.what << ": " << answer.body;
        EXPECT_NE(answer.body.find(row.says), std::string::npos) << row.what << ": " << answer.body;
        // No answer may contain the images folder's path.
        EXPECT_EQ(answer.body.find(images.string()), std::string::npos)
            << row.what << ": no server path in " << answer.body;
    }
    // A form's content type is refused before the body is read, as on every other route.
    const HttpConnection form(controlPort);
    // Content-Length 17 is the exact length of the body; only the text/plain content type is
    // wrong.
    ASSERT_TRUE(
        form.send("POST /api/drives/1/revert HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: text/plain\r\nContent-Length: 17\r\n\r\n"
                  "{\"checkpoint\": 1}"));
    // Only the status line is read: 415, the status for an unsupported media type.
    EXPECT_TRUE(
        form.receiveUntil("\r\n\r\n", std::chrono::seconds(10)).starts_with("HTTP/1.1 415 "));
    EXPECT_EQ(readWholeFile(served), original) << "nothing a refused request did";
    stopServer(*server);
    // Once the server stops, the scratch drive's writes are gone, and the file is still the
    // original.
    EXPECT_EQ(readWholeFile(served), original) << "the scratch drive's writes went with it";
}

TEST_F(ControlPageRealTest, TheStateFileBringsDrivesBackAndTheFlagsWin) {
    const std::filesystem::path a = dir.makeImage("a.dsk", k8inBytes);
    const std::filesystem::path b = dir.makeImage("b.dsk", k8inBytes);
    const std::filesystem::path state = dir.path() / "drives.state";
    // Drive 0 is protected, drive 1 is unprotected, and drive 2 names a file that is never
    // created.
    ASSERT_EQ(writeStateFile(state, {{0, true, a.string()},
                                     {1, false, a.string()},
                                     {2, false, (dir.path() / "gone.dsk").string()}}),
              "");

    // The command line puts b on drive 1 and protects it, against the file's unprotected a.
    auto server =
        serve({"--state", state.string(), "--drive", "1=" + b.string(), "--protect", "1"});
    // Drive 0 and its protection come only from the state file.
    EXPECT_TRUE(server->awaitOut("drive 0: " + a.string() + " (write-protected)", kStartWithin))
        << server->out();
    EXPECT_TRUE(server->awaitOut("drive 1: " + b.string() + " (write-protected)", kStartWithin))
        << "the command line's drive and its --protect win: " << server->out();
    // The singular "image": one missing image gives one warning line, and the server keeps
    // running.
    EXPECT_TRUE(server->awaitErr("Could not open 1 remembered image: drive 2", kStartWithin))
        << "one warning for what is missing, and serving goes on: " << server->err();
    // Drive 1 serves b's bytes, not the remembered a.
    EXPECT_EQ(readTrack(1, 4), blockOf(slice(b, 4 * kTrackLen, kTrackLen)));
    const std::vector<RememberedMount> remembered = {
        {0, true, a.string()},
        {1, true, b.string()},
        {2, false, (dir.path() / "gone.dsk").string()}};
    // The start rewrites the file with the command line's drive 1 and keeps the missing drive 2.
    EXPECT_EQ(readStateFile(state).mounts, remembered)
        << "written again at start: the missing image stays remembered for when it is back";
    stopServer(*server);
    EXPECT_EQ(readStateFile(state).mounts, remembered) << "stopping empties no remembered drive";
}

TEST_F(ControlPageRealTest, StartUpRefusalsAreOneLineAndAnExitCode) {
    const std::filesystem::path a = dir.makeImage("a.dsk", k8inBytes);
    // A directory where the state file should be, so it cannot be read as one.
    const std::filesystem::path notAFile = dir.path() / "folder.state";
    std::filesystem::create_directories(notAFile);
    // Binding to loopback with port zero lets the system pick a free port; getsockname then reads
    // back which one. The socket keeps listening, so the server's control port is busy.
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string busyPort = std::to_string(ntohs(address.sin_port));

    struct Row {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    // Only the option refusal is checked word for word; for the others, just the prefix and the
    // exit code.
    const Row rows[] = {
        {"--protect of a drive with no image",
         {"--protect", "3"},
         2,
         "corvid-server: --protect 3: drive 3 has no image"},
        {"a state file that cannot be read", {"--state", notAFile.string()}, 1, "corvid-server: "},
        {"a busy control port",
         {"--control", "127.0.0.1:" + busyPort, "--images", dir.path().string()},
         1,
         "corvid-server: "},
        {"a missing images folder",
         {"--control", "127.0.0.1:" + std::to_string(controlPort), "--images",
          (dir.path() / "nowhere").string()},
         1,
         "corvid-server: "},
    };
    for (const Row& row : rows) {
        // Every row starts the same working setup, drive 0 on the test's pty, and then adds the
        // row's refusing options.
        std::vector<std::string> args = {"--headless", "--port", pty.followerPath(), "--drive",
                                         "0=" + a.string()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        auto server = run(args);
        // wait gives the exit code, or an empty optional if the server has not exited by
        // kExitWithin.
        EXPECT_EQ(server->wait(kExitWithin), std::optional<int>(row.exitCode)) << row.what;
        const std::string err = server->err();
        EXPECT_TRUE(err.starts_with(row.says)) << row.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << row.what << ": " << err;
        // No " serving " in stdout shows that the refusal came before serving.
        EXPECT_EQ(server->out().find(" serving "), std::string::npos)
            << row.what << ": nothing served";
    }
    ::close(listening);
}

TEST_F(ControlPageRealTest, AMissingPortPointsToTheList) {
    // A port path under the test folder that is never created.
    auto server = run({"--headless", "--port", (dir.path() / "ttyNone").string()});
    EXPECT_EQ(server->wait(kExitWithin), std::optional<int>(1));
    const std::string err = server->err();
    EXPECT_NE(err.find("--list-ports"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "still one line: " << err;
}

}  // namespace
}  // namespace corvid::testing
