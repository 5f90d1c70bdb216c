// The control page on the real headless server: the API changes the drives the line serves,
// and the state file follows. The page's own edge cases run against a fake (control_page_tests).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings/mount_memory.h"
#include "process_memory.h"
#include "server_process_fixture.h"

namespace corvid::testing {
namespace {

constexpr int kTrackLen = 4384;
constexpr std::uint64_t k8inBytes = 77 * kTrackLen;

// A loopback port that was free a moment ago: bound with port 0, read back, closed.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One request on its own connection to 127.0.0.1:port; status 0 when nothing came back.
HttpAnswer request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    HttpAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return answer;
    }
    timeval within{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &within, sizeof within);
    const std::string text = method + " " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // The server may keep the connection open: the head's Content-Length says when to stop.
    std::string reply;
    std::size_t bodyAt = std::string::npos;
    std::size_t bodyLength = 0;
    char buffer[4096];
    while (bodyAt == std::string::npos || reply.size() < bodyAt + bodyLength) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
        if (const std::size_t end = reply.find("\r\n\r\n");
            bodyAt == std::string::npos && end != std::string::npos) {
            bodyAt = end + 4;
            std::string head = reply.substr(0, end);
            std::transform(head.begin(), head.end(), head.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (const std::size_t at = head.find("content-length:"); at != std::string::npos) {
                bodyLength = std::stoul(head.substr(at + 15));
            }
        }
    }
    ::close(fd);
    if (reply.size() > 12 && reply.starts_with("HTTP/1.1 ")) {
        answer.status = std::stoi(reply.substr(9, 3));
    }
    if (bodyAt != std::string::npos) {
        answer.body = reply.substr(bodyAt);
    }
    return answer;
}

// A connection to 127.0.0.1:port, closed with the object; fd is -1 when it could not be made.
struct Connection {
    explicit Connection(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Connection() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool send(const std::string& bytes) const {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // What arrives until `text` is in it, the peer closes, or `within` passes.
    std::string receiveUntil(const std::string& text, std::chrono::milliseconds within) const {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + within;
        while (got.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    int fd = -1;
};

std::string uploadHead(const std::string& name, std::uint64_t length,
                       const std::string& extra = {}) {
    return "PUT /api/images/" + name +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           extra + "\r\n";
}

std::vector<std::string> hiddenFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".")) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

class ControlPageRealTest : public ServerProcessTest {
  protected:
    void SetUp() override {
        ServerProcessTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::filesystem::create_directories(images);
        controlPort = freeLoopbackPort();
        ASSERT_NE(controlPort, 0) << "no loopback port to listen on";
    }
    std::vector<std::string> controlArgs() const {
        return {"--control", "127.0.0.1:" + std::to_string(controlPort), "--images",
                images.string()};
    }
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
    std::filesystem::copy_file(cpm, images / "cpm.dsk");
    const std::filesystem::path served = images / "cpm.dsk";
    const std::filesystem::path state = dir.path() / "drives.state";

    std::vector<std::string> args = controlArgs();
    args.insert(args.end(), {"--state", state.string()});
    auto server = serve(args);
    EXPECT_TRUE(server->awaitOut(
        "control page: http://127.0.0.1:" + std::to_string(controlPort) + "/", kStartWithin))
        << server->out();

    const HttpAnswer mounted =
        request(controlPort, "POST", "/api/drives/1/mount", R"({"image": "cpm.dsk"})");
    ASSERT_EQ(mounted.status, 200) << mounted.body;
    EXPECT_NE(mounted.body.find(R"("image":"cpm.dsk")"), std::string::npos) << mounted.body;
    EXPECT_EQ(readTrack(1, 3), blockOf(slice(served, 3 * kTrackLen, kTrackLen)))
        << "the mounted image's own bytes";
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
    EXPECT_EQ(writeTrack(pty, 1, 2, freshTrack(kTrackLen, 7)), packetBytes("WRIT", 1, 0))
        << "refused before any block is taken";
    EXPECT_EQ(readWholeFile(served), before);
    EXPECT_EQ(readStateFile(state).mounts,
              (std::vector<RememberedMount>{{1, true, served.string()}}))
        << "the state file follows every change";

    const HttpAnswer unmounted = request(controlPort, "POST", "/api/drives/1/unmount");
    ASSERT_EQ(unmounted.status, 200) << unmounted.body;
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
    EXPECT_NE(listed.body.find(R"("reason":"mounted","revertedTo":null,"bytes":337568,)"
                               R"("written":[{"track":2,"offset":8768,"bytes":4384,"times":2},)"
                               R"({"track":5,"offset":21920,"bytes":4384,"times":1}])"),
              std::string::npos)
        << listed.body;

    const HttpAnswer reverted =
        request(controlPort, "POST", "/api/drives/1/revert", R"({"checkpoint": 1})");
    ASSERT_EQ(reverted.status, 200) << reverted.body;
    EXPECT_NE(reverted.body.find(R"("drive":1,"revertedTo":1,"checkpoint":)"), std::string::npos)
        << reverted.body;
    EXPECT_EQ(readWholeFile(served), original) << "byte for byte as at the mount";
    EXPECT_EQ(readTrack(1, 2), blockOf(slice(served, 2 * kTrackLen, kTrackLen)))
        << "the line serves the image as reverted";

    // A checkpoint asked for keeps the image as it is then, for a revert after later writes.
    const Bytes kept = freshTrack(kTrackLen, 23);
    ASSERT_EQ(writeTrack(pty, 1, 9, kept), wstaOk);
    const HttpAnswer asked = request(controlPort, "POST", "/api/drives/1/checkpoint");
    ASSERT_EQ(asked.status, 200) << asked.body;
    const std::string prefix = R"({"drive":1,"checkpoint":)";
    ASSERT_TRUE(asked.body.starts_with(prefix)) << asked.body;
    const std::string checkpoint =
        asked.body.substr(prefix.size(), asked.body.size() - prefix.size() - 1);
    EXPECT_NE(
        request(controlPort, "GET", "/api/drives/1/history").body.find(R"("reason":"requested")"),
        std::string::npos);
    ASSERT_EQ(writeTrack(pty, 1, 9, written), wstaOk);
    ASSERT_EQ(request(controlPort, "POST", "/api/drives/1/revert",
                      R"({"checkpoint": )" + checkpoint + "}")
                  .status,
              200);
    EXPECT_EQ(slice(served, 9 * kTrackLen, kTrackLen), kept) << "back to the checkpoint asked for";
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
    EXPECT_NE(scratch.body.find(R"("keepsHistory":false,)"), std::string::npos) << scratch.body;
    EXPECT_NE(scratch.body.find(R"("scratch":true,)"), std::string::npos) << scratch.body;
    EXPECT_NE(request(controlPort, "GET", "/api/drives")
                  .body.find(R"("image":"cpm.dsk","keepsHistory":true,)"),
              std::string::npos)
        << "drive 1 keeps a history";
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
    for (const Row& row : rows) {
        const HttpAnswer answer = request(controlPort, row.method, row.target, row.body);
        EXPECT_EQ(answer.status, row.status) << row.what << ": " << answer.body;
        EXPECT_NE(answer.body.find(row.says), std::string::npos) << row.what << ": " << answer.body;
        EXPECT_EQ(answer.body.find(images.string()), std::string::npos)
            << row.what << ": no server path in " << answer.body;
    }
    // A form's content type is refused before the body is read, as on every other route.
    Connection form(controlPort);
    ASSERT_TRUE(
        form.send("POST /api/drives/1/revert HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: text/plain\r\nContent-Length: 17\r\n\r\n"
                  "{\"checkpoint\": 1}"));
    EXPECT_TRUE(
        form.receiveUntil("\r\n\r\n", std::chrono::seconds(10)).starts_with("HTTP/1.1 415 "));
    EXPECT_EQ(readWholeFile(served), original) << "nothing a refused request did";
    stopServer(*server);
    EXPECT_EQ(readWholeFile(served), original) << "the scratch drive's writes went with it";
}

TEST_F(ControlPageRealTest, TheStateFileBringsDrivesBackAndTheFlagsWin) {
    const std::filesystem::path a = dir.makeImage("a.dsk", k8inBytes);
    const std::filesystem::path b = dir.makeImage("b.dsk", k8inBytes);
    const std::filesystem::path state = dir.path() / "drives.state";
    ASSERT_EQ(writeStateFile(state, {{0, true, a.string()},
                                     {1, false, a.string()},
                                     {2, false, (dir.path() / "gone.dsk").string()}}),
              "");

    auto server =
        serve({"--state", state.string(), "--drive", "1=" + b.string(), "--protect", "1"});
    EXPECT_TRUE(server->awaitOut("drive 0: " + a.string() + " (write-protected)", kStartWithin))
        << server->out();
    EXPECT_TRUE(server->awaitOut("drive 1: " + b.string() + " (write-protected)", kStartWithin))
        << "the command line's drive and its --protect win: " << server->out();
    EXPECT_TRUE(server->awaitErr("Could not open 1 remembered image: drive 2", kStartWithin))
        << "one warning for what is missing, and serving goes on: " << server->err();
    EXPECT_EQ(readTrack(1, 4), blockOf(slice(b, 4 * kTrackLen, kTrackLen)));
    EXPECT_EQ(readStateFile(state).mounts,
              (std::vector<RememberedMount>{{0, true, a.string()}, {1, true, b.string()}}))
        << "written again at start: the missing image is forgotten";
    stopServer(*server);
    EXPECT_EQ(readStateFile(state).mounts.size(), 2u) << "stopping empties no remembered drive";
}

TEST_F(ControlPageRealTest, StartUpRefusalsAreOneLineAndAnExitCode) {
    const std::filesystem::path a = dir.makeImage("a.dsk", k8inBytes);
    const std::filesystem::path notAFile = dir.path() / "folder.state";
    std::filesystem::create_directories(notAFile);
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
        std::vector<std::string> args = {"--headless", "--port", pty.followerPath(), "--drive",
                                         "0=" + a.string()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        auto server = run(args);
        EXPECT_EQ(server->wait(kExitWithin), std::optional<int>(row.exitCode)) << row.what;
        const std::string err = server->err();
        EXPECT_TRUE(err.starts_with(row.says)) << row.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << row.what << ": " << err;
        EXPECT_EQ(server->out().find(" serving "), std::string::npos)
            << row.what << ": nothing served";
    }
    ::close(listening);
}

// An upload's head is judged before any of its body is taken: a request without the token
// gets its 401 at once, not after 32 MiB have crossed the line, and never "100 Continue".
TEST_F(ControlPageRealTest, NoBodyIsTakenBeforeTheTokenIsChecked) {
    const std::filesystem::path tokenFile = dir.path() / "token";
    std::ofstream(tokenFile) << "s3cret\n";
    std::vector<std::string> args = controlArgs();
    args.insert(args.end(), {"--control-token-file", tokenFile.string()});
    auto server = serve(args);
    ASSERT_TRUE(server->awaitOut("control page: ", kStartWithin)) << server->err();

    struct Row {
        const char* what;
        std::string sent;
    };
    const Row rows[] = {
        {"asking to continue", uploadHead("big.dsk", 32u << 20, "Expect: 100-continue\r\n")},
        {"sending the body at once", uploadHead("big.dsk", 32u << 20) + std::string(65536, 'x')},
    };
    for (const Row& row : rows) {
        Connection connection(controlPort);
        ASSERT_GE(connection.fd, 0) << row.what;
        ASSERT_TRUE(connection.send(row.sent)) << row.what;
        const std::string answer = connection.receiveUntil("\r\n\r\n", std::chrono::seconds(10));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << row.what << ": " << answer;
        EXPECT_TRUE(hiddenFiles(images).empty()) << row.what << ": nothing was written";
    }
    stopServer(*server);
}

// Unfinished uploads stream into hidden files and unread downloads stream from the image:
// neither is held in memory, however many there are.
TEST_F(ControlPageRealTest, MemoryStaysFlatUnderUnfinishedUploadsAndSlowDownloads) {
    constexpr std::uint64_t kBig = 32u << 20;
    {
        std::ofstream big(images / "big.dsk", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(kBig - 1));
        big.put('\0');
    }
    auto server = serve(controlArgs());
    ASSERT_TRUE(server->awaitOut("control page: ", kStartWithin)) << server->err();
    ASSERT_EQ(request(controlPort, "GET", "/api/images").status, 200);
    const auto before = residentKiB(server->id());
    ASSERT_TRUE(before) << "no /proc here";

    constexpr int kEach = 30;
    const std::string megabyte(1u << 20, 'u');
    std::vector<std::unique_ptr<Connection>> uploads;
    std::vector<std::unique_ptr<Connection>> downloads;
    for (int i = 0; i < kEach; ++i) {
        uploads.push_back(std::make_unique<Connection>(controlPort));
        ASSERT_TRUE(
            uploads.back()->send(uploadHead("up" + std::to_string(i) + ".dsk", kBig) + megabyte));
        downloads.push_back(std::make_unique<Connection>(controlPort));
        ASSERT_TRUE(
            downloads.back()->send("GET /api/images/big.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_TRUE(downloads.back()
                        ->receiveUntil("\r\n\r\n", std::chrono::seconds(10))
                        .starts_with("HTTP/1.1 200 "));
    }
    // Every upload's first megabyte has reached its hidden file.
    const auto allArrived = [&] {
        const auto names = hiddenFiles(images);
        return names.size() == kEach &&
               std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                   return std::filesystem::file_size(images / name) >= megabyte.size();
               });
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!allArrived() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(allArrived()) << hiddenFiles(images).size() << " hidden files";
    const auto during = residentKiB(server->id());
    ASSERT_TRUE(during);
    EXPECT_LT(*during - *before, 24 * 1024)
        << "KiB grown with " << kEach << " unfinished uploads and " << kEach
        << " unread downloads of 32 MiB";

    uploads.clear();
    downloads.clear();
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hiddenFiles(images).empty() && std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(hiddenFiles(images).empty()) << "a cut-off upload leaves nothing behind";
    stopServer(*server);
}

// Far more connections at once than are served at once: each waits its turn and is answered.
TEST_F(ControlPageRealTest, ABurstOfConnectionsIsQueuedNotReset) {
    auto server = serve(controlArgs());
    ASSERT_TRUE(server->awaitOut("control page: ", kStartWithin)) << server->err();
    constexpr int kBurst = 400;
    std::vector<std::unique_ptr<Connection>> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(std::make_unique<Connection>(controlPort));
        ASSERT_GE(burst.back()->fd, 0) << "connection " << i;
        ASSERT_TRUE(burst.back()->send(
            "GET /api/drives HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
            << "connection " << i;
    }
    int answered = 0;
    for (const auto& connection : burst) {
        answered += connection->receiveUntil("\r\n\r\n", std::chrono::seconds(20))
                        .starts_with("HTTP/1.1 200 ");
    }
    EXPECT_EQ(answered, kBurst);
    stopServer(*server);
}

TEST_F(ControlPageRealTest, AMissingPortPointsToTheList) {
    auto server = run({"--headless", "--port", (dir.path() / "ttyNone").string()});
    EXPECT_EQ(server->wait(kExitWithin), std::optional<int>(1));
    const std::string err = server->err();
    EXPECT_NE(err.find("--list-ports"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "still one line: " << err;
}

}  // namespace
}  // namespace corvid::testing
