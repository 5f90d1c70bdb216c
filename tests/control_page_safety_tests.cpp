// The control page's safety over the wire, against a real server from a client on loopback:
// this build's corvid-server, or, where CORVID_WINDOWS_BUILD names a Windows build folder, its
// corvid-server.exe under Wine (through the folder's wine-run.sh, in a prefix of its own). One
// table of cases, two servers: the same test binary is registered for each.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "http_client.h"
#include "process_memory.h"
#include "temp_image.h"

namespace corvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kImageBytes = 77 * 4384;

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

// Which program serves the page, and how it names this machine's files.
struct ServerUnderTest {
    std::vector<std::string> command;
    std::vector<std::string> environment;
    bool underWine = false;
    // Wine's own start-up (a fresh prefix) comes before the program's.
    std::chrono::seconds startWithin{15};

    static ServerUnderTest chosen() {
        ServerUnderTest server;
        if (const auto build = environmentVariable("CORVID_WINDOWS_BUILD")) {
            const fs::path folder(*build);
            server.command = {(folder / "wine-run.sh").string(),
                              (folder / "bin" / "corvid-server.exe").string()};
            server.environment = {"WINEPREFIX=" + (folder / "wine-prefix-page").string()};
            server.underWine = true;
            server.startWithin = 120s;
        } else {
            server.command = {CORVID_SERVER_BIN};
        }
        return server;
    }
    // A path of this machine as the server names it: under Wine, on drive Z:, which is "/".
    std::string pathFor(const fs::path& path) const {
        if (!underWine) {
            return path.string();
        }
        std::string text = "Z:" + path.string();
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    }
};

std::string percentEncoded(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : name) {
        if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 0xF]};
        }
    }
    return out;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> hiddenFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const std::string& name : namesIn(folder)) {
        if (name.starts_with(".")) {
            names.push_back(name);
        }
    }
    return names;
}

std::string headerOf(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string key = "\r\n" + name + ":";
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t from = head.find_first_not_of(' ', at + key.size());
    return head.substr(from, head.find("\r\n", from) - from);
}

class ControlPageSafetyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (server.underWine && !fs::exists(server.command[1])) {
            GTEST_SKIP() << "the Windows program " << server.command[1]
                         << " is not built (cmake --preset windows && cmake --build "
                            "build-windows --target corvid-server)";
        }
        fs::create_directories(images);
    }

    // Starts the server with the page on a free loopback port, over an emulator's line that
    // nothing connects to, and waits for the page's address.
    std::unique_ptr<ChildProcess> serve(const std::vector<std::string>& extra = {}) {
        controlPort = freeLoopbackPort();
        const std::uint16_t linePort = freeLoopbackPort();
        EXPECT_NE(controlPort, 0);
        std::vector<std::string> args = server.command;
        args.insert(args.end(), {"--headless", "--listen", "127.0.0.1:" + std::to_string(linePort),
                                 "--control", "127.0.0.1:" + std::to_string(controlPort),
                                 "--images", server.pathFor(images), "--no-history"});
        args.insert(args.end(), extra.begin(), extra.end());
        const fs::path logDir = logs.path() / std::to_string(++runs);
        fs::create_directories(logDir);
        ChildSetup setup;
        setup.environment = server.environment;
        auto started = std::make_unique<ChildProcess>(args, logDir, setup);
        EXPECT_TRUE(
            started->awaitOut("control page: http://127.0.0.1:" + std::to_string(controlPort) + "/",
                              server.startWithin))
            << started->out() << started->err();
        return started;
    }

    const ServerUnderTest server = ServerUnderTest::chosen();
    TempDir dir;
    TempDir logs;
    const fs::path images = dir.path() / "images";
    std::uint16_t controlPort = 0;
    int runs = 0;
};

// An upload's head is judged before any of its body is taken: a request without the token
// gets its 401 at once, not after 32 MiB have crossed the line, and never "100 Continue".
TEST_F(ControlPageSafetyTest, NoBodyIsTakenBeforeTheTokenIsChecked) {
    const fs::path tokenFile = dir.path() / "token";
    std::ofstream(tokenFile) << "s3cret\n";
    auto page = serve({"--control-token-file", server.pathFor(tokenFile)});

    struct Row {
        const char* what;
        std::string sent;
    };
    const Row rows[] = {
        {"asking to continue", uploadHead("big.dsk", 32u << 20, "Expect: 100-continue\r\n")},
        {"sending the body at once", uploadHead("big.dsk", 32u << 20) + std::string(65536, 'x')},
    };
    for (const Row& row : rows) {
        HttpConnection connection(controlPort);
        ASSERT_GE(connection.fd, 0) << row.what;
        ASSERT_TRUE(connection.send(row.sent)) << row.what;
        const std::string answer = connection.receiveUntil("\r\n\r\n", 10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << row.what << ": " << answer;
        EXPECT_TRUE(namesIn(images).empty()) << row.what << ": nothing was written";
    }
}

// Far more connections at once than are served at once: each waits its turn and is answered.
TEST_F(ControlPageSafetyTest, ABurstOfConnectionsIsQueuedNotReset) {
    auto page = serve();
    constexpr int kBurst = 400;
    std::vector<std::unique_ptr<HttpConnection>> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(std::make_unique<HttpConnection>(controlPort));
        ASSERT_GE(burst.back()->fd, 0) << "connection " << i;
        ASSERT_TRUE(burst.back()->send(
            "GET /api/drives HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
            << "connection " << i;
    }
    int answered = 0;
    for (const auto& connection : burst) {
        answered += connection->receiveUntil("\r\n\r\n", 30s).starts_with("HTTP/1.1 200 ");
    }
    EXPECT_EQ(answered, kBurst);
}

// Many connections opened first, then all asking for a live view at once: a place is taken
// when a view is let in, so no more than the limit are served, and the API still answers
// while they are held.
TEST_F(ControlPageSafetyTest, ABurstOfLiveViewsGetsNoMoreThanItsLimitAndTheApiAnswers) {
    auto page = serve();
    constexpr int kBurst = 100;
    constexpr int kMaxViews = 8;
    std::vector<std::unique_ptr<HttpConnection>> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(std::make_unique<HttpConnection>(controlPort));
        ASSERT_GE(burst.back()->fd, 0) << "connection " << i;
    }
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(burst[static_cast<std::size_t>(i)]->send(
            "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            << "connection " << i;
    }
    int views = 0;
    int refused = 0;
    std::string unexpected;
    const auto until = std::chrono::steady_clock::now() + 40s;
    for (auto& connection : burst) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        const std::string answer = connection->receiveUntil("\r\n\r\n", std::max(left, 1ms));
        if (answer.starts_with("HTTP/1.1 200 ")) {
            ++views;
        } else if (answer.starts_with("HTTP/1.1 503 ")) {
            ++refused;
            // A refused page goes away, as the page's own script does before it tries again.
            connection.reset();
        } else if (unexpected.empty()) {
            unexpected = answer.empty() ? "(no answer)" : answer;
        }
    }
    EXPECT_EQ(views, kMaxViews);
    EXPECT_EQ(refused, kBurst - kMaxViews) << "first other answer: " << unexpected;
    // The views are still open: the API has connections of its own.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(request(controlPort, "GET", "/api/drives").status, 200) << "request " << i;
    }
}

TEST_F(ControlPageSafetyTest, NotFramableAndNoFormsFromOtherSites) {
    auto page = serve();
    for (const char* target : {"/", "/api/drives"}) {
        const HttpAnswer answer = request(controlPort, "GET", target);
        ASSERT_EQ(answer.status, 200) << target;
        EXPECT_EQ(headerOf(answer.head, "X-Frame-Options"), "DENY") << target;
        EXPECT_NE(headerOf(answer.head, "Content-Security-Policy").find("frame-ancestors 'none'"),
                  std::string::npos)
            << target << ": " << answer.head;
    }
    for (const char* type :
         {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
        // A form's own content type, replacing the client's JSON one.
        const HttpConnection connection(controlPort);
        ASSERT_TRUE(connection.send(
            std::string("POST /api/images HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ") + type +
            "\r\nContent-Length: 36\r\n\r\n{\"name\": \"f.dsk\", \"geometry\": \"8in\"}"));
        const std::string answer = connection.receiveUntil("\r\n\r\n", 10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 415 ")) << type << ": " << answer;
    }
    EXPECT_TRUE(namesIn(images).empty()) << "no form created anything";
}

TEST_F(ControlPageSafetyTest, AnUploadWithoutALengthGets411AndWritesNothing) {
    auto page = serve();
    struct Row {
        const char* what;
        std::string sent;
    };
    const Row rows[] = {
        {"neither a length nor chunks",
         "PUT /api/images/a.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nabcdef"},
        {"chunks",
         "PUT /api/images/a.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Transfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n"},
    };
    for (const Row& row : rows) {
        const HttpConnection connection(controlPort);
        ASSERT_TRUE(connection.send(row.sent)) << row.what;
        const std::string answer = connection.receiveUntil("\r\n\r\n", 10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 411 ")) << row.what << ": " << answer;
    }
    EXPECT_TRUE(namesIn(images).empty()) << "nothing was written";
}

// Names that look like others, or that Windows keeps for its devices, are refused by upload
// and by create alike, and nothing reaches the folder.
TEST_F(ControlPageSafetyTest, NamesThatLookLikeOthersOrDevicesAreRefused) {
    auto page = serve();
    const char* names[] = {
        "CON.dsk",
        "com1.img",
        "COM\u00B9.dsk",
        "LPT\u00B3.txt",
        "CONIN$",
        "CONOUT$.dsk",
        "c1\u0085control.dsk",
        "nbsp.dsk\u00A0",
        "zero\u200Bwidth.dsk",
        "right-to-left\u202Egsd.exe",
        "mark\u200E.dsk",
        "..",
        ".hidden.dsk",
        "sub\\a.dsk",
    };
    for (const std::string name : names) {
        const HttpAnswer uploaded =
            request(controlPort, "PUT", "/api/images/" + percentEncoded(name), "abcdef");
        EXPECT_TRUE(uploaded.status >= 400 && uploaded.status < 500)
            << uploaded.status << " for the upload of \"" << name << "\": " << uploaded.body;
        const HttpAnswer created =
            request(controlPort, "POST", "/api/images",
                    "{\"name\": \"" + (name == "sub\\a.dsk" ? "sub\\\\a.dsk" : name) +
                        "\", \"geometry\": \"8in\"}");
        EXPECT_TRUE(created.status >= 400 && created.status < 500)
            << created.status << " for the create of \"" << name << "\": " << created.body;
    }
    EXPECT_TRUE(namesIn(images).empty()) << "nothing reached the folder";

    // Both Unicode forms of one name are one image.
    const std::string composed = "caf\u00E9.dsk";
    const std::string decomposed = "cafe\u0301.dsk";
    ASSERT_EQ(
        request(controlPort, "PUT", "/api/images/" + percentEncoded(decomposed), "abcdef").status,
        201);
    EXPECT_EQ(namesIn(images), std::vector<std::string>{composed}) << "kept composed";
    const HttpAnswer back = request(controlPort, "GET", "/api/images/" + percentEncoded(composed));
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, "abcdef");
}

// Unfinished uploads stream into hidden files and unread downloads stream from the image:
// neither is held in memory, however many there are.
TEST_F(ControlPageSafetyTest, MemoryStaysFlatUnderUnfinishedUploadsAndSlowDownloads) {
    constexpr std::uint64_t kBig = 32u << 20;
    {
        std::ofstream big(images / "big.dsk", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(kBig - 1));
        big.put('\0');
    }
    auto server = serve();
    ASSERT_EQ(request(controlPort, "GET", "/api/images").status, 200);
    const auto before = residentKiB(server->id());
    ASSERT_TRUE(before) << "no /proc here";

    constexpr int kEach = 30;
    const std::string megabyte(1u << 20, 'u');
    std::vector<std::unique_ptr<HttpConnection>> uploads;
    std::vector<std::unique_ptr<HttpConnection>> downloads;
    for (int i = 0; i < kEach; ++i) {
        uploads.push_back(std::make_unique<HttpConnection>(controlPort));
        ASSERT_TRUE(
            uploads.back()->send(uploadHead("up" + std::to_string(i) + ".dsk", kBig) + megabyte));
        downloads.push_back(std::make_unique<HttpConnection>(controlPort));
        ASSERT_TRUE(
            downloads.back()->send("GET /api/images/big.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_TRUE(downloads.back()
                        ->receiveUntil("\r\n\r\n", std::chrono::seconds(10))
                        .starts_with("HTTP/1.1 200 "));
    }
    // A good part of every upload's first megabyte has reached its hidden file (under Wine
    // the bodies come in slowly); what is still on its way waits in the system's socket
    // buffers, not in the server.
    constexpr std::uintmax_t kArrived = 256u << 10;
    const auto allArrived = [&] {
        const auto names = hiddenFiles(images);
        return names.size() == kEach &&
               std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                   return std::filesystem::file_size(images / name) >= kArrived;
               });
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!allArrived() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!allArrived()) {
        std::string sizes;
        for (const std::string& name : hiddenFiles(images)) {
            sizes += " " + std::to_string(std::filesystem::file_size(images / name));
        }
        ADD_FAILURE() << "the hidden files' sizes:" << sizes;
    }
    const auto during = residentKiB(server->id());
    ASSERT_TRUE(during);
    EXPECT_LT(*during - *before, 24 * 1024)
        << "KiB grown with " << kEach << " unfinished uploads and " << kEach
        << " unread downloads of 32 MiB";

    uploads.clear();
    downloads.clear();
    // The server reads what was already sent before it sees each end: slowly, under Wine.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!hiddenFiles(images).empty() && std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(hiddenFiles(images).empty()) << "a cut-off upload leaves nothing behind";
}
// A link in the folder to a file outside it: refused for download, mount and upload, and the
// outside file is neither served nor written. Under Wine the link is the host's symbolic link,
// which Wine opens as the file it points to: the opened file's own path is what refuses it.
TEST_F(ControlPageSafetyTest, ALinkOutOfTheFolderIsRefused) {
    const fs::path outside = dir.path() / "secret.dsk";
    const std::string secret = "the outside file's bytes\n";
    std::ofstream(outside, std::ios::binary) << secret;
    auto page = serve();
    fs::create_symlink(outside, images / "link.dsk");

    struct Row {
        const char* method;
        std::string target;
        std::string body;
    };
    const Row rows[] = {
        {"GET", "/api/images/link.dsk", ""},
        {"POST", "/api/drives/1/mount", R"({"image": "link.dsk"})"},
        {"PUT", "/api/images/link.dsk?overwrite=1", "uploaded"},
    };
    for (const Row& row : rows) {
        const HttpAnswer answer = request(controlPort, row.method, row.target, row.body);
        EXPECT_EQ(answer.status, 403) << row.method << " " << row.target << ": " << answer.body;
        EXPECT_EQ(answer.body.find("outside"), std::string::npos) << row.target;
    }
    std::ifstream after(outside, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), secret);
    EXPECT_TRUE(fs::is_symlink(images / "link.dsk")) << "the link itself is left alone";
}

// A name switched between an image of the folder and a link to a file outside it, as fast as
// it goes, while it is downloaded, mounted, uploaded and created: nothing outside is ever
// served or written.
TEST_F(ControlPageSafetyTest, ANameSwappedForALinkNeverLeadsOutOfTheFolder) {
    if (server.underWine) {
        // Wine follows a host link when it opens the name and looks the name up again for the
        // opened file's path, so a link swapped in between is Wine's own race, not the
        // program's. On Windows a link is a reparse point, opened as itself and refused.
        GTEST_SKIP() << "Wine resolves a host link's path apart from opening it";
    }
    const fs::path outsideDir = dir.path() / "outside";
    fs::create_directories(outsideDir);
    const std::string secret = "the outside file's bytes, which must never be served\n";
    const fs::path outside = outsideDir / "secret.dsk";
    std::ofstream(outside, std::ios::binary) << secret;
    const fs::path inside = dir.makeImage("inside.dsk", kImageBytes);
    auto page = serve();

    const fs::path race = images / "race.dsk";
    std::atomic<bool> racing = true;
    std::thread swapper([&] {
        const fs::path fileAside = images / ".race-file";
        const fs::path linkAside = images / ".race-link";
        std::error_code ignored;
        // Each made aside and renamed over the name, then held a moment: the name is a file
        // about as often as it is a link.
        while (racing) {
            fs::copy_file(inside, fileAside, fs::copy_options::overwrite_existing, ignored);
            fs::rename(fileAside, race, ignored);
            std::this_thread::sleep_for(500us);
            fs::remove(linkAside, ignored);
            fs::create_symlink(outside, linkAside, ignored);
            fs::rename(linkAside, race, ignored);
            std::this_thread::sleep_for(500us);
        }
    });

    int downloadsServed = 0;
    int mountsMade = 0;
    for (int i = 0; i < 150; ++i) {
        const HttpAnswer got = request(controlPort, "GET", "/api/images/race.dsk");
        EXPECT_EQ(got.body.find("outside file"), std::string::npos) << "download " << i;
        downloadsServed += got.status == 200;

        const HttpAnswer mounted =
            request(controlPort, "POST", "/api/drives/1/mount", R"({"image": "race.dsk"})");
        // The size a mounted drive reports is its open file's (the image or an upload), never
        // the outside file's.
        if (mounted.status == 200) {
            ++mountsMade;
            EXPECT_EQ(mounted.body.find("\"bytes\":" + std::to_string(secret.size()) + ","),
                      std::string::npos)
                << "mount " << i << ": " << mounted.body;
            request(controlPort, "POST", "/api/drives/1/unmount");
        }
        request(controlPort, "PUT", "/api/images/race.dsk?overwrite=1", "uploaded");
        request(controlPort, "POST", "/api/images", R"({"name": "race.dsk", "geometry": "8in"})");
    }
    racing = false;
    swapper.join();
    std::ifstream after(outside, std::ios::binary);
    const std::string outsideNow((std::istreambuf_iterator<char>(after)),
                                 std::istreambuf_iterator<char>());
    EXPECT_EQ(outsideNow, secret) << "the file outside the folder was never written";
    EXPECT_GT(downloadsServed + mountsMade, 0) << "the race never let the real image through: "
                                                  "the case tested nothing";
}

}  // namespace
}  // namespace corvid::testing
