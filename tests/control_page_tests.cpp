// The control page's decisions as tables, then its API over real HTTP on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>

#include "fake_drive_control.h"
#include "frontend/control_page/api_replies.h"
#include "frontend/control_page/control_page.h"
#include "frontend/control_page/control_rules.h"
#include "frontend/control_page/core_image_tools.h"
#include "platform/qt/qt_dispatch.h"
#include "temp_image.h"

namespace corvid {
namespace {

namespace fs = std::filesystem;
using control::Route;
using testing::FakeDriveControl;
using testing::TempDir;

// Opens the file in binary mode, which truncates anything already there, so a rewrite of the
// outside image or a token file leaves only the new bytes. Write errors are not checked; the tests
// that follow read the file back.
void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Routing alone is judged here: it maps a method and path to a route, a drive number and a decoded
// name, and never checks whether that drive or name exists. Drive 15 is routed although the
// fixtures below have four drives; the 404 for a drive that is not there comes later.
TEST(ControlRules, RoutesRequests) {
    struct Row {
        const char* method;
        const char* path;
        Route route;
        std::int32_t drive;
        const char* name;
    };
    // When nothing is matched, drive is -1 and name is empty. A known path with the wrong verb
    // gives MethodNotAllowed rather than NotFound. A name is percent-decoded but not judged, so
    // "..%2Fetc" routes to DownloadImage with name "../etc" and is refused only afterwards. A
    // decoded "/" in the raw path ("sub/a.dsk") or a bad or cut escape ("%zz", "%2") is NotFound.
    const Row rows[] = {
        {"GET", "/", Route::Page, -1, ""},
        {"GET", "/api/drives", Route::ListDrives, -1, ""},
        {"GET", "/api/events", Route::Events, -1, ""},
        {"POST", "/api/events", Route::MethodNotAllowed, -1, ""},
        {"GET", "/metrics", Route::Metrics, -1, ""},
        {"POST", "/metrics", Route::MethodNotAllowed, -1, ""},
        {"POST", "/api/drives/3/mount", Route::MountDrive, 3, ""},
        {"POST", "/api/drives/15/unmount", Route::UnmountDrive, 15, ""},
        {"POST", "/api/drives/0/protect", Route::ProtectDrive, 0, ""},
        {"GET", "/api/drives/2/history", Route::DriveHistory, 2, ""},
        {"POST", "/api/drives/2/history", Route::MethodNotAllowed, -1, ""},
        {"POST", "/api/drives/1/revert", Route::RevertDrive, 1, ""},
        {"GET", "/api/drives/1/revert", Route::MethodNotAllowed, -1, ""},
        {"POST", "/api/drives/3/checkpoint", Route::CheckpointDrive, 3, ""},
        {"GET", "/api/drives/3/checkpoint", Route::MethodNotAllowed, -1, ""},
        {"GET", "/api/drives/0/mount", Route::MethodNotAllowed, -1, ""},
        {"POST", "/api/drives/x/mount", Route::NotFound, -1, ""},
        {"POST", "/api/drives/-1/mount", Route::NotFound, -1, ""},
        {"POST", "/api/drives/0/eject", Route::NotFound, -1, ""},
        {"GET", "/api/images", Route::ListImages, -1, ""},
        {"POST", "/api/images", Route::CreateImage, -1, ""},
        {"PUT", "/api/images/a%20b.dsk", Route::UploadImage, -1, "a b.dsk"},
        {"GET", "/api/images/..%2Fetc", Route::DownloadImage, -1, "../etc"},
        {"GET", "/api/images/sub/a.dsk", Route::NotFound, -1, ""},
        {"GET", "/api/images/bad%zz", Route::NotFound, -1, ""},
        {"GET", "/api/images/cut%2", Route::NotFound, -1, ""},
        {"DELETE", "/api/images/a.dsk", Route::MethodNotAllowed, -1, ""},
        {"GET", "/etc/passwd", Route::NotFound, -1, ""},
    };
    for (const Row& row : rows) {
        // All three fields are compared for every row, so a right route with a stray drive number
        // or a leftover name still fails.
        const auto match = control::routeRequest(row.method, row.path);
        EXPECT_EQ(match.route, row.route) << row.method << " " << row.path;
        EXPECT_EQ(match.drive, row.drive) << row.method << " " << row.path;
        EXPECT_EQ(match.name, row.name) << row.method << " " << row.path;
    }
}

// The history's times in UTC, to the millisecond, whatever the server's own zone.
TEST(ControlRules, CheckpointTimesAreUtc) {
    // The rows cover the epoch itself, the last millisecond of a leap day and an ordinary value
    // with a fraction. Together they show that the millisecond part always has three digits
    // ("000", "999", "250") and that the date comes out the same whatever zone the test machine is
    // in.
    const struct {
        std::int64_t unixMs;
        const char* text;
    } rows[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951868799999, "2000-02-29T23:59:59.999Z"},
        {1797334238250, "2026-12-15T11:30:38.250Z"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(control::utcTimeText(row.unixMs), row.text) << row.unixMs;
    }
}

// imageNameProblem returns a reason when a name is refused and nothing when it is accepted. The
// rows cover path separators of both systems and a drive colon. They cover a leading dot, a
// trailing dot or space, and device names with or without an extension and in any case. They also
// cover control, invisible and direction-changing characters, malformed UTF-8, and the length
// bound, where 255 ASCII characters pass and 256 do not.
TEST(ControlRules, AcceptsOnlyPlainFileNames) {
    struct Row {
        std::string name;
        bool acceptable;
    };
    // The NUL row is built with an explicit length of 5. A plain literal would stop at the NUL,
    // test only "nul", and be refused as a device name for the wrong reason. "COM¹" and "LPT³" are
    // refused because a single superscript digit still names a device. "com¹²" passes, as does
    // "com10" with two ASCII digits, since neither names one.
    const Row rows[] = {
        {"cpm22.dsk", true},
        {"disk one.img", true},
        {"ünï.dsk", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../a.dsk", false},
        {"a/b.dsk", false},
        {"a\\b.dsk", false},
        {"/etc/passwd", false},
        {"C:a.dsk", false},
        {".hidden", false},
        {"trailing.", false},
        {"trailing ", false},
        {"CON", false},
        {"con.dsk", false},
        {"Com1.img", false},
        {"lpt9", false},
        {"console.dsk", true},
        {"com10.dsk", true},
        {std::string("nul\0x", 5), false},
        {"tab\there", false},
        {"what?.dsk", false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        // Names that look like others, or that Windows keeps for devices.
        {"caf\u00E9 \u65E5\u672C.dsk", true},
        {"a\u00A0b.dsk", true},
        {"trailing-nbsp.dsk\u00A0", false},
        {"\u3000leading.dsk", false},
        {"c1\u0085control.dsk", false},
        {"zero\u200Bwidth.dsk", false},
        {"joiner\u200D.dsk", false},
        {"bom\uFEFF.dsk", false},
        {"soft\u00ADhyphen.dsk", false},
        {"right-to-left\u202Egsd.exe", false},
        {"isolate\u2067.dsk", false},
        {"mark\u200E.dsk", false},
        {"line\u2028break.dsk", false},
        {"COM\u00B9.dsk", false},
        {"lpt\u00B3.txt", false},
        {"com\u00B9\u00B2.dsk", true},
        {"CONIN$", false},
        {"conout$.dsk", false},
        {"CON .txt", false},
        {"\xFF.dsk", false},
        {"overlong\xC0\xAF.dsk", false},
        {"cut\xE6\x97.dsk", false},
        {"surrogate\xED\xA0\x80.dsk", false},
    };
    for (const Row& row : rows) {
        // The check is only whether a problem was reported; the wording of the reason is not fixed
        // by this table.
        EXPECT_EQ(!control::imageNameProblem(row.name).has_value(), row.acceptable)
            << "name \"" << row.name << "\"";
    }
}

TEST(ControlRules, ABindToEveryAddressIsPrintedAsTheMachinesOwn) {
    // The list holds one loopback and one other address in each family, so each row can show which
    // family a wildcard lets in.
    const std::vector<std::string> machine{"127.0.0.1", "::1", "192.168.1.20", "2001:db8::5"};
    struct Row {
        const char* what;
        std::string bound;
        std::vector<std::string> machine;
        std::vector<std::string> urls;
    };
    const Row rows[] = {
        {"one address", "192.168.1.20", machine, {"http://192.168.1.20:8080/"}},
        {"every IPv4 address",
         "0.0.0.0",
         machine,
         {"http://127.0.0.1:8080/", "http://192.168.1.20:8080/"}},
        {"every address",
         "::",
         machine,
         {"http://127.0.0.1:8080/", "http://[::1]:8080/", "http://192.168.1.20:8080/",
          "http://[2001:db8::5]:8080/"}},
        {"no address known", "0.0.0.0", {}, {"http://0.0.0.0:8080/"}},
        {"one IPv6 address", "::1", machine, {"http://[::1]:8080/"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(control::openableUrls(row.bound, 8080, row.machine), row.urls) << row.what;
    }
}

// Per the first group of checks, equal tokens must match in every byte and in length, and an empty
// pair is still no match.
TEST(ControlRules, TokensAndPeers) {
    EXPECT_TRUE(control::tokensEqual("s3cret", "s3cret"));
    EXPECT_FALSE(control::tokensEqual("s3cret", "s3creT")) << "one byte differs";
    EXPECT_FALSE(control::tokensEqual("s3cret", "s3cre")) << "shorter";
    EXPECT_FALSE(control::tokensEqual("", "")) << "an empty token never matches";

    // The scheme name is matched in any case and the spaces around the token are dropped. A scheme
    // other than Bearer, or a Bearer with nothing after it, gives no token.
    EXPECT_EQ(control::bearerToken("Bearer abc").value_or("-"), "abc");
    EXPECT_EQ(control::bearerToken("bearer  abc ").value_or("-"), "abc");
    EXPECT_FALSE(control::bearerToken("Basic abc")) << "other schemes";
    EXPECT_FALSE(control::bearerToken("Bearer ")) << "no token";

    for (const char* open : {"", "127.0.0.1", "::1", "localhost"}) {
        EXPECT_FALSE(control::addressNeedsToken(open)) << open;
    }
    for (const char* wide : {"0.0.0.0", "::", "192.168.1.5", "127.0.0.2"}) {
        EXPECT_TRUE(control::addressNeedsToken(wide)) << wide;
    }

    // A missing Origin is accepted because scripts on the same page send none. An Origin must name
    // the same host and port as the Host header, and the literal "null" that sandboxed or file
    // pages send is refused.
    EXPECT_TRUE(control::originAcceptable("", "127.0.0.1:8080")) << "scripts send no Origin";
    EXPECT_TRUE(control::originAcceptable("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(control::originAcceptable("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(control::originAcceptable("null", "127.0.0.1:8080"));

    // Without a token, the Host must be a loopback name, with or without brackets. A missing Host
    // is refused as well.
    EXPECT_TRUE(control::hostAcceptableWithoutToken("127.0.0.1:8080"));
    EXPECT_TRUE(control::hostAcceptableWithoutToken("localhost:8080"));
    EXPECT_TRUE(control::hostAcceptableWithoutToken("[::1]:8080"));
    EXPECT_FALSE(control::hostAcceptableWithoutToken("evil.example:8080")) << "rebound name";
    EXPECT_FALSE(control::hostAcceptableWithoutToken("")) << "no Host";
}

// decideHead judges a request from its head alone, before any body is read. It returns a refusal
// with a status or lets the request through. The limits read off the rows are 33554432 bytes (32
// MiB) for an upload, inclusive, and 16384 bytes for a JSON body, since 16385 is refused.
TEST(ControlRules, EverythingBeforeTheBodyIsDecidedFromTheHead) {
    const std::string token = "s3cret";
    struct Row {
        const char* what;
        control::RequestHead head;
        int status;  // 0: passes
    };
    // The baseline head passes: a loopback Host and the right bearer token. Each row then changes
    // one thing, so its status is due to that change alone.
    const auto head = [](const char* method, const char* target) {
        control::RequestHead h;
        h.method = method;
        h.target = target;
        h.host = "127.0.0.1:8080";
        h.authorization = "Bearer s3cret";
        return h;
    };
    // The head is taken by value and changed in place, so every row gets its own copy and no
    // change leaks into the next row.
    const auto with = [](control::RequestHead h, auto change) {
        change(h);
        return h;
    };
    using H = control::RequestHead;
    // An upload with no length and not chunked gets 411, while an unmount with no length passes. A
    // length is required only where a body is expected.
    const Row rows[] = {
        {"the page needs no token", with(head("GET", "/"), [](H& h) { h.authorization = ""; }), 0},
        {"no token", with(head("GET", "/api/drives"), [](H& h) { h.authorization = ""; }), 401},
        {"a wrong token",
         with(head("GET", "/api/drives"), [](H& h) { h.authorization = "Bearer x"; }), 401},
        {"an upload without a token is refused before its body",
         with(head("PUT", "/api/images/a.dsk"),
              [](H& h) {
                  h.authorization = "";
                  h.contentLength = 32u << 20;
              }),
         401},
        {"another site",
         with(head("POST", "/api/drives/0/unmount"),
              [](H& h) { h.origin = "http://evil.example"; }),
         403},
        {"upload at the limit",
         with(head("PUT", "/api/images/a.dsk"), [](H& h) { h.contentLength = 33554432; }), 0},
        {"upload over the limit",
         with(head("PUT", "/api/images/a.dsk"), [](H& h) { h.contentLength = 33554433; }), 413},
        {"JSON over its limit",
         with(head("POST", "/api/images"), [](H& h) { h.contentLength = 16385; }), 413},
        {"chunked body", with(head("PUT", "/api/images/a.dsk"), [](H& h) { h.chunked = true; }),
         411},
        {"an upload of no length", head("PUT", "/api/images/a.dsk"), 411},
        {"an unmount of no length", head("POST", "/api/drives/0/unmount"), 0},
        {"no such page", head("GET", "/api/nothing"), 404},
        {"wrong method", head("GET", "/api/drives/0/mount"), 405},
    };
    for (const Row& row : rows) {
        const auto decision = control::decideHead(row.head, token);
        // Zero stands for "no refusal", so the table can hold passing rows and refused rows side
        // by side.
        EXPECT_EQ(decision.refusal ? decision.refusal->status : 0, row.status) << row.what;
    }
    // The flag counts only when its value is "1" and its key matches whole; "xoverwrite=1" does
    // not set "overwrite".
    EXPECT_TRUE(control::queryFlag("/api/images/a?overwrite=1", "overwrite"));
    EXPECT_FALSE(control::queryFlag("/api/images/a?overwrite=0", "overwrite"));
    EXPECT_FALSE(control::queryFlag("/api/images/a?xoverwrite=1", "overwrite"));
}

// A reply reduced to what the tests check: the status, the raw body and the header pairs. Status
// stays 0 when no HTTP answer came.
struct HttpReply {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    // Header names are compared without regard to case, and the first match wins. An absent header
    // gives an empty array, so a test can compare directly against "DENY" without a presence
    // check.
    QByteArray header(const QByteArray& name) const {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) {
                return value;
            }
        }
        return {};
    }
    // A body that is not a JSON object parses to an empty object. error() then returns an empty
    // string, which is how the tests require that every refusal carries an "error" field.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    std::string error() const { return json().value("error").toString().toStdString(); }
};

// A control page over the fake drives, a folder with two images, and a file outside it.
class ControlPageTest : public ::testing::Test {
  protected:
    // The folder holds a.dsk (1000 bytes) and b.dsk (2000 bytes), copied in from images made in
    // the root. out.dsk is a symbolic link to secret.dsk, which lives beside the folder rather
    // than in it. Every test starts with the page on loopback and no token file.
    void SetUp() override {
        folder = root.path() / "images";
        fs::create_directory(folder);
        fs::copy_file(root.makeImage("a.dsk", 1000), folder / "a.dsk");
        fs::copy_file(root.makeImage("b.dsk", 2000), folder / "b.dsk");
        outside = root.makeImage("secret.dsk", 300);
        fs::create_symlink(outside, folder / "out.dsk");
        startPage("127.0.0.1", {});
    }

    // Port 0 lets the system choose the port, and page->port() reads it back. host is kept so that
    // send() and EventStream put the same address in the URL and in the Host header. Because this
    // is a void helper, a failed ASSERT here returns only from startPage, not from the test.
    void startPage(const std::string& address, const fs::path& tokenFile) {
        ControlPageOptions options;
        options.address = address;
        options.port = 0;
        options.imagesDir = folder;
        options.tokenFile = tokenFile;
        auto started = ControlPage::start(options, drives, tools(), qtSessionDispatch(), banner);
        ASSERT_TRUE(started.page) << started.error;
        page = std::move(started.page);
        host = address;
    }

    static control::ImageTools tools() {
        control::ImageTools made;
        made.createBlank = [](ImageFile& file,
                              std::string_view geometry) -> std::optional<control::Refusal> {
            if (geometry != "8in") {
                return control::Refusal{400, "unknown geometry \"" + std::string(geometry) + "\""};
            }
            const std::vector<std::uint8_t> blank(77 * 128, 0xE5);
            file.writeAt(0, blank);
            return std::nullopt;
        };
        made.geometryForSize = [](std::uint64_t bytes) -> std::optional<std::string> {
            if (bytes == 77 * 128) {
                return "8in";
            }
            return std::nullopt;
        };
        return made;
    }

    // The request is made synchronous by running a local event loop until the reply finishes, or
    // for 10 s at most. The JSON content type is always set first; headers passed in are set after
    // it, so a custom Content-Type or Host replaces the default, as the 415 and 403 tests need.
    HttpReply send(const QByteArray& method, const QString& path, const QByteArray& body = {},
                   const std::vector<std::pair<QByteArray, QByteArray>>& headers = {}) {
        QNetworkRequest request(QUrl(QString("http://%1:%2%3")
                                         .arg(QString::fromStdString(host))
                                         .arg(page->port())
                                         .arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        for (const auto& [name, value] : headers) {
            request.setRawHeader(name, value);
        }
        QNetworkReply* reply = network.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        HttpReply result;
        // If the loop ended by timeout, there is no status attribute and toInt() yields 0.
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        result.headers = reply->rawHeaderPairs();
        // deleteLater defers deletion to the event loop, so the reply is not destroyed while this
        // function still uses it.
        reply->deleteLater();
        return result;
    }

    // Writes bytes on a raw connection and returns all the server answers until it closes.
    QByteArray sendRaw(const QByteArray& bytes) {
        // The bytes are written only once the socket reports connected. Everything is then
        // collected until the server closes the connection, or for 10 s. The request therefore
        // returns promptly only if the server closes after answering.
        QTcpSocket socket;
        QByteArray answer;
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(bytes); });
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        socket.connectToHost(QString::fromStdString(host), page->port());
        loop.exec();
        return answer;
    }

    // Sorted, and it lists hidden entries and the out.dsk link itself. Comparing it before and
    // after a request therefore catches a leftover temporary file as well as a new image.
    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are destroyed in reverse order. The network manager goes first, then the page, then
    // the banner and the fake drives it was started with, and the temporary directory goes last.
    TempDir root;
    fs::path folder;
    fs::path outside;
    // Four fake drives; "drives.calls" counts what reached them, and the tests use it to prove
    // that a refused request touched nothing.
    FakeDriveControl drives{4};
    // Both the start-up banner and the per-request log lines are captured here.
    std::ostringstream banner;
    std::unique_ptr<ControlPage> page;
    std::string host;
    QNetworkAccessManager network;
};

// The banner must be exactly this one line: on loopback, no token line follows.
TEST_F(ControlPageTest, PrintsWhereItListensAndServesThePage) {
    EXPECT_EQ(banner.str(),
              "control page: http://127.0.0.1:" + std::to_string(page->port()) + "/\n")
        << "a loopback page needs no token, so none is printed";
    const HttpReply reply = send("GET", "/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.contains("/api/drives")) << "the page talks to the API";
}

// The mount stores the canonical path of the image, while the listing shows only its name. The
// drive's bytes come from the 1000-byte a.dsk. changeCount must be higher than before the mount,
// which gives a client a way to tell that the state moved.
TEST_F(ControlPageTest, MountsProtectsAndUnmounts) {
    const auto before = drives.changeCount();
    HttpReply reply = send("POST", "/api/drives/2/mount", R"({"image": "a.dsk", "protect": true})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(drives.state(2).path, fs::canonical(folder / "a.dsk"));
    EXPECT_TRUE(drives.state(2).writeProtected);

    reply = send("POST", "/api/drives/2/protect", R"({"on": false})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_FALSE(reply.json().value("protected").toBool());

    reply = send("GET", "/api/drives");
    ASSERT_EQ(reply.status, 200);
    const QJsonArray list = reply.json().value("drives").toArray();
    ASSERT_EQ(list.size(), 4) << "every drive the front end serves";
    const QJsonObject drive2 = list.at(2).toObject();
    EXPECT_EQ(drive2.value("image").toString(), "a.dsk");
    EXPECT_EQ(drive2.value("bytes").toInteger(), 1000);
    EXPECT_TRUE(list.at(0).toObject().value("image").isNull()) << "an empty drive";
    EXPECT_TRUE(drive2.value("lamps").toObject().contains("head"));
    EXPECT_EQ(drive2.value("trackCaption").toString(), "Track");
    EXPECT_GT(reply.json().value("changeCount").toInteger(), static_cast<qint64>(before));

    reply = send("POST", "/api/drives/2/unmount");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_FALSE(drives.state(2).image.has_value());
}

// Each row must fail with the listed status and a JSON error, reach no drive, and leave the folder
// as it was. A name that climbs out by its spelling ("..") is a 400, while a link whose target
// lies outside is a 403.
TEST_F(ControlPageTest, BadRequestsGetAnErrorAndChangeNothing) {
    struct Row {
        const char* what;
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
    };
    const Row rows[] = {
        {"a path up and out", "POST", "/api/drives/0/mount", R"({"image": "../secret.dsk"})", 400},
        {"an absolute path", "POST", "/api/drives/0/mount", R"({"image": "/etc/passwd"})", 400},
        {"a link out of the folder", "POST", "/api/drives/0/mount", R"({"image": "out.dsk"})", 403},
        {"no such image", "POST", "/api/drives/0/mount", R"({"image": "none.dsk"})", 404},
        {"no such drive", "POST", "/api/drives/9/mount", R"({"image": "a.dsk"})", 404},
        {"malformed JSON", "POST", "/api/drives/0/mount", R"({"image": )", 400},
        {"a JSON array", "POST", "/api/drives/0/mount", R"(["a.dsk"])", 400},
        {"image not a string", "POST", "/api/drives/0/mount", R"({"image": 5})", 400},
        {"protect not a bool", "POST", "/api/drives/0/mount", R"({"image": "a.dsk", "protect": 1})",
         400},
        {"on not a bool", "POST", "/api/drives/0/protect", R"({"on": "yes"})", 400},
        {"wrong method", "GET", "/api/drives/0/mount", "", 405},
        {"download up and out", "GET", "/api/images/..%2Fsecret.dsk", "", 400},
        {"download through a link out", "GET", "/api/images/out.dsk", "", 403},
        {"a Windows device name", "GET", "/api/images/CON", "", 400},
        {"upload over an image", "PUT", "/api/images/a.dsk", "new bytes", 409},
        {"upload through a link out", "PUT", "/api/images/out.dsk?overwrite=1", "new", 403},
        {"upload a hidden file", "PUT", "/api/images/.profile", "new", 400},
        {"create over an image", "POST", "/api/images", R"({"name": "a.dsk", "geometry": "8in"})",
         409},
        {"create an unknown geometry", "POST", "/api/images",
         R"({"name": "c.dsk", "geometry": "9in"})", 400},
        {"create without a name", "POST", "/api/images", R"({"geometry": "8in"})", 400},
        {"no such page", "GET", "/api/nothing", "", 404},
    };
    // Snapshots are taken before any row runs, so a change made by one row shows up against every
    // later row as well.
    const auto namesBefore = folderNames();
    const auto secretBefore = testing::readWholeFile(outside);
    for (const Row& row : rows) {
        const HttpReply reply = send(row.method, row.path, row.body);
        EXPECT_EQ(reply.status, row.status) << row.what << ": " << reply.body.toStdString();
        EXPECT_FALSE(reply.error().empty()) << row.what << ": a one-line JSON error";
        EXPECT_EQ(drives.calls, 0) << row.what << ": no drive was touched";
        EXPECT_EQ(folderNames(), namesBefore) << row.what << ": the folder is unchanged";
    }
    EXPECT_EQ(testing::readWholeFile(outside), secretBefore);
    EXPECT_EQ(testing::readWholeFile(folder / "a.dsk").size(), 1000u);
}

// The session's message names the canonical folder twice. The reply keeps the message but drops
// the folder in front of "a.dsk" and replaces the bare folder with "the images folder". For
// example, "Cannot open file \"<folder>/a.dsk\". … (in <folder>)" becomes the text below.
TEST_F(ControlPageTest, AFailedMountReportsTheSessionsMessageWithoutTheServersPaths) {
    const std::string where = fs::canonical(folder).string();
    drives.failNextMount =
        "Cannot open file \"" + where + "/a.dsk\". Permission denied (in " + where + ")";
    const HttpReply reply = send("POST", "/api/drives/1/mount", R"({"image": "a.dsk"})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.error(),
              "Cannot open file \"a.dsk\". Permission denied (in the images folder)");
    EXPECT_FALSE(drives.state(1).image.has_value());
}

// Each action is said on the console with who asked; the page's own polling is not.
TEST_F(ControlPageTest, LogsEveryActionWithTheClientsAddress) {
    // The first four requests are actions the page must log; the GET of the drive list is the
    // page's own polling.
    ASSERT_EQ(send("POST", "/api/drives/2/mount", R"({"image": "a.dsk"})").status, 200);
    ASSERT_EQ(send("GET", "/api/drives").status, 200);
    ASSERT_EQ(send("PUT", "/api/images/new.dsk", "bytes").status, 201);
    ASSERT_EQ(send("GET", "/api/images/new.dsk").status, 200);
    ASSERT_EQ(send("GET", "/api/images/none.dsk").status, 404);
    // Pending events run once more before the banner is read, so a log line written after the
    // reply arrived is still seen.
    QCoreApplication::processEvents();
    const std::string said = banner.str();
    // Each line has the form "control page: <client address> <method> <path>: <status>". A 404 is
    // logged as well.
    for (const std::string line : {"control page: 127.0.0.1 POST /api/drives/2/mount: 200\n",
                                   "control page: 127.0.0.1 PUT /api/images/new.dsk: 201\n",
                                   "control page: 127.0.0.1 GET /api/images/new.dsk: 200\n",
                                   "control page: 127.0.0.1 GET /api/images/none.dsk: 404\n"}) {
        EXPECT_NE(said.find(line), std::string::npos) << line << " in:\n" << said;
    }
    EXPECT_EQ(said.find("GET /api/drives:"), std::string::npos) << said;
}

// A full disk is said as such (507), and leaves nothing half-written behind.
TEST(ControlPageFullDisk, IsA507AndLeavesNothingBehind) {
    // A 64 KiB tmpfs gives a file system that truly fills up. Mounting one needs root, so the test
    // is skipped otherwise.
    TempDir root;
    const fs::path small = root.path() / "small";
    fs::create_directory(small);
    const std::string mount = "mount -t tmpfs -o size=64k tmpfs '" + small.string() + "'";
    if (::geteuid() != 0 || std::system((mount + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "a small file system can only be mounted as root";
    }
    // The destructor unmounts even when an ASSERT below returns early, so a failed run does not
    // leave the tmpfs mounted over the temporary directory.
    struct Unmount {
        fs::path at;
        ~Unmount() { std::system(("umount '" + at.string() + "'").c_str()); }
    } unmount{small};
    FakeDriveControl drives{4};
    std::ostringstream out;
    ControlPageOptions options;
    options.port = 0;
    options.imagesDir = small;
    // The real image tools are used, so the create writes a full 8-inch image rather than the
    // fixture's small blank.
    auto started =
        ControlPage::start(options, drives, control::coreImageTools(), qtSessionDispatch(), out);
    ASSERT_TRUE(started.page) << started.error;
    QNetworkAccessManager network;
    // Unlike the fixture's send(), this one has no timeout and returns only the status.
    const auto send = [&](const QByteArray& method, const QString& path, const QByteArray& body) {
        QNetworkRequest request(
            QUrl(QString("http://127.0.0.1:%1%2").arg(started.page->port()).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = network.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->deleteLater();
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    EXPECT_EQ(send("POST", "/api/images", R"({"name": "big.dsk", "geometry": "8in"})"), 507)
        << "an 8-inch image does not fit in 64 KiB";
    // At 256 KiB the upload is well within the 32 MiB limit but four times the file system, so it
    // fails while being written. The test then requires that no hidden partial file is left.
    EXPECT_EQ(send("PUT", "/api/images/up.dsk", QByteArray(256 * 1024, 'x')), 507);
    EXPECT_TRUE(fs::is_empty(small)) << "no image, no hidden file";
}

// The blank created here is 9856 bytes, from the fixture's createBlank.
TEST_F(ControlPageTest, CreatesListsUploadsAndDownloadsImages) {
    HttpReply reply = send("POST", "/api/images", R"({"name": "blank.dsk", "geometry": "8in"})");
    ASSERT_EQ(reply.status, 201) << reply.body.toStdString();
    EXPECT_EQ(fs::file_size(folder / "blank.dsk"), 77u * 128);

    // A 1 MiB body is far past the 16384-byte JSON limit. It passes only because uploads have
    // their own limit, and it reaches the server in many reads.
    const QByteArray content(1 << 20, '\x5A');  // past the JSON limit, in many reads
    reply = send("PUT", "/api/images/new%20disk.img", content);
    ASSERT_EQ(reply.status, 201) << reply.body.toStdString();
    // Without "overwrite=1", an upload to a name that exists is a 409, and the earlier bytes are
    // still served.
    reply = send("PUT", "/api/images/new%20disk.img", "other");
    EXPECT_EQ(reply.status, 409) << "never replaced without being asked";
    reply = send("GET", "/api/images/new%20disk.img");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, content);

    reply = send("PUT", "/api/images/new%20disk.img?overwrite=1", "replaced");
    ASSERT_EQ(reply.status, 201) << reply.body.toStdString();
    EXPECT_EQ(send("GET", "/api/images/new%20disk.img").body, "replaced");

    reply = send("GET", "/api/images");
    ASSERT_EQ(reply.status, 200);
    QStringList listed;
    for (const auto& image : reply.json().value("images").toArray()) {
        listed << image.toObject().value("name").toString();
        if (image.toObject().value("name") == "blank.dsk") {
            EXPECT_EQ(image.toObject().value("geometry").toString(), "8in");
        }
    }
    // The listing is sorted, omits out.dsk because its target is outside the folder, and gives
    // blank.dsk the geometry that its size maps to.
    EXPECT_EQ(listed, QStringList({"a.dsk", "b.dsk", "blank.dsk", "new disk.img"}))
        << "sorted; the link out of the folder is not offered";
    EXPECT_EQ(folderNames(),
              (std::vector<std::string>{"a.dsk", "b.dsk", "blank.dsk", "new disk.img", "out.dsk"}))
        << "no temporary file is left behind";
}

// Another site can neither show the page in a frame nor post a form to the API.
TEST_F(ControlPageTest, NotFramableAndNoFormsFromOtherSites) {
    // Both the page and an API answer forbid framing, with the old header and the CSP directive
    // alike.
    for (const QString path : {"/", "/api/drives"}) {
        const HttpReply reply = send("GET", path);
        ASSERT_EQ(reply.status, 200) << path.toStdString();
        EXPECT_EQ(reply.header("X-Frame-Options"), "DENY") << path.toStdString();
        EXPECT_TRUE(reply.header("Content-Security-Policy").contains("frame-ancestors 'none'"))
            << path.toStdString();
    }
    // The page's policy allows only a script named by its hash and never "unsafe-inline".
    const QByteArray pagePolicy = send("GET", "/").header("Content-Security-Policy");
    EXPECT_TRUE(pagePolicy.contains("script-src 'sha256-")) << "only the page's own script";
    EXPECT_FALSE(pagePolicy.contains("unsafe-inline"));

    // A drive is mounted first, so a form that did get through would show as an unmount.
    ASSERT_EQ(send("POST", "/api/drives/1/mount", R"({"image": "a.dsk"})").status, 200);
    const int callsBefore = drives.calls;
    // These are the content types a plain HTML form can send without a preflight. The mixed-case
    // row with a charset shows that the check ignores case and parameters. Each must get 415
    // before the drives are called.
    for (const QByteArray type : {"text/plain", "application/x-www-form-urlencoded",
                                  "multipart/form-data; boundary=x", "Text/Plain;charset=UTF-8"}) {
        const HttpReply reply = send("POST", "/api/drives/1/unmount", "", {{"Content-Type", type}});
        EXPECT_EQ(reply.status, 415) << type.toStdString();
    }
    EXPECT_EQ(drives.calls, callsBefore) << "nothing was changed";
    EXPECT_TRUE(drives.state(1).image.has_value());
    // The same unmount with the default JSON type is accepted, so the 415 above came from the type
    // alone.
    EXPECT_EQ(send("POST", "/api/drives/1/unmount").status, 200) << "JSON, as scripts send";
}

// Both forms of an accented name mean the one file, stored composed.
TEST_F(ControlPageTest, ANameInEitherUnicodeFormIsOneImage) {
    // "e" followed by a combining acute (%CC%81) against the precomposed "é" (%C3%A9), both
    // percent-encoded UTF-8.
    const QString decomposed = "/api/images/cafe%CC%81.dsk";
    const QString composed = "/api/images/caf%C3%A9.dsk";
    HttpReply reply = send("PUT", decomposed, "first");
    ASSERT_EQ(reply.status, 201) << reply.body.toStdString();
    // The name in the reply is already composed, so the stored form is settled at upload.
    EXPECT_EQ(reply.json().value("name").toString(), QString::fromUtf8("caf\u00E9.dsk"));
    EXPECT_EQ(send("PUT", composed, "second").status, 409) << "the same name, not a new file";
    EXPECT_EQ(send("GET", decomposed).body, "first");
    EXPECT_EQ(send("GET", composed).body, "first");
    EXPECT_EQ(folderNames(),
              (std::vector<std::string>{"a.dsk", "b.dsk", "caf\u00E9.dsk", "out.dsk"}));
    // The mount is asked for by the decomposed name, yet the drive reports the composed one that
    // is on disk.
    reply = send("POST", "/api/drives/0/mount", "{\"image\": \"cafe\u0301.dsk\"}");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(drives.state(0).image, std::optional<std::string>("caf\u00E9.dsk"));
}

// b.dsk is held by drive 0, so even an explicit overwrite is refused. The error names the drive,
// and the file keeps its 2000 bytes.
TEST_F(ControlPageTest, AMountedImageIsNotReplacedUnderItsDrive) {
    ASSERT_EQ(send("POST", "/api/drives/0/mount", R"({"image": "b.dsk"})").status, 200);
    const HttpReply reply = send("PUT", "/api/images/b.dsk?overwrite=1", "new");
    EXPECT_EQ(reply.status, 409);
    EXPECT_NE(reply.error().find("drive 0"), std::string::npos) << reply.error();
    EXPECT_EQ(fs::file_size(folder / "b.dsk"), 2000u);
}

// A name switched between a file of the folder and a link out of it, as fast as it goes,
// while the page downloads, uploads and mounts it: what is read, served or written is never
// the outside file.
TEST_F(ControlPageTest, ANameSwappedForALinkNeverLeadsOutOfTheFolder) {
    // Unlike anything of the folder's, so a read of it cannot pass for one.
    const std::vector<std::uint8_t> secret(300, 0x5E);
    // 300 bytes of 0x5E replace the outside file's content.
    writeFile(outside, secret);
    std::atomic<bool> stop{false};
    // All filesystem calls use the error_code overloads. A failed step is then skipped rather than
    // thrown, since an exception leaving the thread function would end the process.
    std::thread swapper([&] {
        std::error_code ignored;
        // A rename replaces the name in one step, so it is always there, as one or the other.
        // Each state is held for a moment, timed from when it was made, so that neither
        // outlasts the other whatever the making of it costs.
        const auto hold = [] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        while (!stop) {
            // The link and the copy are made under hidden names and then renamed over race.dsk.
            // copy_file without overwrite works each round because the previous rename moved
            // .swap-file away.
            fs::create_symlink(outside, folder / ".swap-link", ignored);
            fs::rename(folder / ".swap-link", folder / "race.dsk", ignored);
            hold();
            fs::copy_file(folder / "a.dsk", folder / ".swap-file", ignored);
            fs::rename(folder / ".swap-file", folder / "race.dsk", ignored);
            hold();
        }
    });
    int downloads = 0;
    int mounts = 0;
    // Each round tries a download, an upload with overwrite and a mount. The upload's status is
    // ignored because it may land on either form of the name; only the outside file's bytes at the
    // end matter.
    for (int i = 0; i < 300; ++i) {
        const HttpReply got = send("GET", "/api/images/race.dsk");
        if (got.status == 200) {
            ++downloads;
            EXPECT_NE(std::vector<std::uint8_t>(got.body.begin(), got.body.end()), secret)
                << "download " << i << " served the file outside the folder";
        }
        send("PUT", "/api/images/race.dsk?overwrite=1", "uploaded");
        if (send("POST", "/api/drives/1/mount", R"({"image": "race.dsk"})").status == 200) {
            ++mounts;
            std::vector<std::uint8_t> served(secret.size());
            // readAt reports how many bytes it read, and the vector is cut to that count. An image
            // shorter than 300 bytes then compares by its own bytes, not padded with zeros.
            served.resize(drives.file(1).readAt(0, served));
            EXPECT_NE(served, secret) << "mount " << i << " opened the file outside the folder";
            send("POST", "/api/drives/1/unmount");
        }
    }
    // The swapper is stopped and joined before the outside file is read, so nothing changes the
    // folder while the check runs.
    stop = true;
    swapper.join();
    // Both counts must be above zero. Otherwise the name was a link at every request, and the
    // checks inside the loop were never reached.
    EXPECT_GT(downloads, 0) << "the name was never a file when asked for";
    EXPECT_GT(mounts, 0) << "the name was never a file when mounted";
    EXPECT_EQ(testing::readWholeFile(outside), secret) << "the outside file was written";
}

// Raw bytes are sent because the Qt network manager frames bodies itself and could not send a
// false length, chunks or no length. Each request carries body bytes after its head, and each must
// still be answered from the head with a JSON error.
TEST_F(ControlPageTest, RefusesOversizedAndUnboundedUploadsBeforeReadingThem) {
    struct Row {
        const char* what;
        QByteArray request;
        const char* statusLine;
    };
    const Row rows[] = {
        {"one byte over 32 MiB",
         "PUT /api/images/big.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33554433\r\n\r\n"
         "first bytes",
         "HTTP/1.1 413 "},
        {"chunked",
         "PUT /api/images/big.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n",
         "HTTP/1.1 411 "},
        {"neither a length nor chunks",
         "PUT /api/images/big.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nsome bytes", "HTTP/1.1 411 "},
    };
    for (const Row& row : rows) {
        const QByteArray answer = sendRaw(row.request);
        EXPECT_TRUE(answer.startsWith(row.statusLine)) << row.what << ": " << answer.toStdString();
        EXPECT_TRUE(answer.contains("{\"error\":")) << row.what;
        EXPECT_FALSE(fs::exists(folder / "big.dsk")) << row.what;
    }
    // The exact list also proves that no hidden upload file was left behind.
    EXPECT_EQ(folderNames(), (std::vector<std::string>{"a.dsk", "b.dsk", "out.dsk"}));
}

// An open live view: a raw connection to /api/events, read as it goes.
class EventStream {
  public:
    // Waits up to 5 s for the connection, then writes the request with a Host of host:port. Any
    // extra header lines go before the blank line, and `after` goes after it, as bytes that follow
    // the head.
    EventStream(const std::string& host, std::uint16_t port, const QByteArray& extraHeaders = {},
                const QByteArray& after = {}) {
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        socket.connectToHost(QString::fromStdString(host), port);
        loop.exec();
        socket.write("GET /api/events HTTP/1.1\r\nHost: " + QByteArray::fromStdString(host) + ":" +
                     QByteArray::number(port) + "\r\n" + extraHeaders + "\r\n" + after);
    }

    // Waits until what arrived holds `text` after what was taken before; takes it all.
    bool waitFor(const QByteArray& text,
                 std::chrono::milliseconds within = std::chrono::seconds(5)) {
        QEventLoop loop;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(static_cast<int>(within.count()));
        auto update = [&] {
            seen += socket.readAll();
            if (seen.indexOf(text, taken) >= 0 ||
                socket.state() == QAbstractSocket::UnconnectedState) {
                loop.quit();
            }
        };
        // The loop is the connections' context, so they are removed when this call's loop goes
        // away and handlers do not pile up over repeated calls.
        QObject::connect(&socket, &QTcpSocket::readyRead, &loop, update);
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, update);
        update();
        if (seen.indexOf(text, taken) < 0 && timer.isActive()) {
            loop.exec();
        }
        const auto at = seen.indexOf(text, taken);
        if (at < 0) {
            return false;
        }
        taken = at + text.size();
        return true;
    }

    // seen keeps everything ever received; tests print it on failure and the silence checks
    // compare its size.
    QByteArray seen;
    qsizetype taken = 0;
    QTcpSocket socket;
};

// A view gets the stream's head, then a whole "drives" snapshot, then small "activity" events. A
// mount by anyone brings a new snapshot followed by the current lamps.
TEST_F(ControlPageTest, PushesEveryChangeToOpenLiveViews) {
    ASSERT_TRUE(drives.watched()) << "the page watches the drives from its start";
    EventStream view(host, page->port());
    ASSERT_TRUE(view.waitFor("text/event-stream")) << view.seen.toStdString();
    ASSERT_TRUE(view.waitFor("event: drives\ndata: {\"changeCount\"")) << "the whole state first";
    ASSERT_TRUE(view.waitFor("\n\n"));

    // Lamps and tracks come from the session's thread without a round trip.
    drives.showActivity(1, true, 42);
    ASSERT_TRUE(view.waitFor("event: activity\ndata: ")) << view.seen.toStdString();
    EXPECT_TRUE(view.waitFor(R"({"drive":1,"lamps":{"enable":true,"head":true},"track":42)"))
        << view.seen.toStdString();

    // A mount, from anywhere, sends the whole state again, with the image in it.
    ASSERT_EQ(send("POST", "/api/drives/3/mount", R"({"image": "b.dsk"})").status, 200);
    EXPECT_TRUE(view.waitFor(R"("drive":3,"geometry":null,"image":"b.dsk")"))
        << view.seen.toStdString();
    // It is followed by the lamps as they are now, which may be newer than the snapshot's.
    ASSERT_TRUE(view.waitFor("event: activity\ndata: "));
    ASSERT_TRUE(view.waitFor("\n\n"));

    // With nothing changing, nothing more is sent (the heartbeat is 15 s away).
    view.seen += view.socket.readAll();
    const qsizetype before = view.seen.size();
    EXPECT_FALSE(view.waitFor("event:", std::chrono::milliseconds(300)));
    EXPECT_EQ(view.seen.size(), before);
}

// A live view passes the same head checks as the API, ignores bytes sent after its head, is
// limited to 8 at once with a 503 for the ninth, and leaves the API answering meanwhile.
TEST_F(ControlPageTest, LiveViewsObeyTheHeadRulesAndLeaveRoomForTheApi) {
    {
        EventStream crossSite(host, page->port(), "Origin: http://evil.example\r\n");
        EXPECT_TRUE(crossSite.waitFor("HTTP/1.1 403")) << crossSite.seen.toStdString();
    }
    {
        // 70000 bytes follow the head; the stream must still start, since they are dropped.
        EventStream chatty(host, page->port(), {}, QByteArray(70000, 'x'));
        EXPECT_TRUE(chatty.waitFor("event: drives")) << "bytes after the head are dropped";
    }
    std::vector<std::unique_ptr<EventStream>> views;
    for (int i = 0; i < 8; ++i) {
        views.push_back(std::make_unique<EventStream>(host, page->port()));
        ASSERT_TRUE(views.back()->waitFor("event: drives")) << "view " << i;
    }
    EventStream ninth(host, page->port());
    EXPECT_TRUE(ninth.waitFor("HTTP/1.1 503"))
        << "a ninth view waits: " << ninth.seen.toStdString();
    EXPECT_EQ(send("GET", "/api/drives").status, 200) << "the API still answers";

    // A closed view frees its place.
    views.back()->socket.abort();
    views.pop_back();
    // The server may notice the aborted view only some time later, so admission is tried up to 50
    // times with 500 ms each.
    bool admitted = false;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        EventStream again(host, page->port());
        admitted = again.waitFor("event: drives", std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(admitted);
}

TEST_F(ControlPageTest, ALiveViewNeedsTheToken) {
    page.reset();
    const fs::path tokenFile = root.path() / "token";
    writeFile(tokenFile, {'a', 'b', 'c', '1', '2', '3', '\n'});
    startPage("127.0.0.2", tokenFile);
    EventStream without(host, page->port());
    EXPECT_TRUE(without.waitFor("HTTP/1.1 401")) << without.seen.toStdString();
    EventStream with(host, page->port(), "Authorization: Bearer abc123\r\n");
    EXPECT_TRUE(with.waitFor("event: drives")) << with.seen.toStdString();
}

// Each check changes one header from a request that would otherwise pass, and the drives must not
// see either request.
TEST_F(ControlPageTest, RefusesRequestsFromOtherSites) {
    HttpReply reply = send("POST", "/api/drives/0/mount", R"({"image": "a.dsk"})",
                           {{"Origin", "http://evil.example"}});
    EXPECT_EQ(reply.status, 403) << "a cross-site form";
    reply = send("GET", "/api/drives", {}, {{"Host", "evil.example"}});
    EXPECT_EQ(reply.status, 403) << "a name rebound to this machine";
    EXPECT_EQ(drives.calls, 0);
}

// Without a token file, a bind that needs a token makes one and prints it after "control token: ".
// The 15 skips exactly that prefix, and the token runs to the end of its line.
TEST_F(ControlPageTest, AWiderBindNeedsTheGeneratedToken) {
    page.reset();
    banner.str("");
    startPage("127.0.0.2", {});
    const std::string printed = banner.str();
    const auto at = printed.find("control token: ");
    ASSERT_NE(at, std::string::npos) << printed;
    const QByteArray token =
        QByteArray::fromStdString(printed.substr(at + 15, printed.find('\n', at) - at - 15));
    EXPECT_EQ(token.size(), 64) << "256 random bits";

    struct Row {
        const char* what;
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        int status;
    };
    // The wrong token has the right length and the cut one is one character short. Each must be
    // refused, like a missing token or another scheme.
    const Row rows[] = {
        {"no token", {}, 401},
        {"a wrong token", {{"Authorization", "Bearer " + QByteArray(64, '0')}}, 401},
        {"a cut token", {{"Authorization", "Bearer " + token.left(63)}}, 401},
        {"another scheme", {{"Authorization", "Basic " + token}}, 401},
        {"the token", {{"Authorization", "Bearer " + token}}, 200},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(send("POST", "/api/drives/1/mount", R"({"image": "a.dsk"})", row.headers).status,
                  row.status)
            << row.what;
    }
    EXPECT_EQ(drives.calls, 1) << "only the request with the token reached the drives";
    // The page itself is served without a token, and per the existing note it asks the user for
    // one.
    EXPECT_EQ(send("GET", "/").status, 200) << "the page itself asks for the token";
}

// A token read from its file is never printed.
TEST_F(ControlPageTest, TakesTheTokenFromItsFile) {
    page.reset();
    const fs::path tokenFile = root.path() / "token";
    writeFile(tokenFile, {'a', 'b', 'c', '1', '2', '3', '\n'});
    banner.str("");
    startPage("127.0.0.2", tokenFile);
    EXPECT_EQ(banner.str().find("abc123"), std::string::npos)
        << "a token from a file is not printed";
    EXPECT_EQ(send("GET", "/api/drives", {}, {{"Authorization", "Bearer abc123"}}).status, 200);
    EXPECT_EQ(send("GET", "/api/drives").status, 401);
}

// Each bad start returns no page and an error that is one line and contains the given words, and
// it prints nothing to the banner. "A port in use" borrows the running fixture page's port.
TEST_F(ControlPageTest, StartUpErrorsAreOneLine) {
    struct Row {
        const char* what;
        std::string address;
        std::uint16_t port;
        fs::path images;
        const char* expected;
    };
    const Row rows[] = {
        {"a port in use", "127.0.0.1", page->port(), folder, "cannot listen on"},
        {"not an address", "my host", 0, folder, "is not an IP address"},
        {"no images folder", "127.0.0.1", 0, root.path() / "missing", "images folder"},
    };
    for (const Row& row : rows) {
        ControlPageOptions options;
        options.address = row.address;
        options.port = row.port;
        options.imagesDir = row.images;
        std::ostringstream out;
        const auto started = ControlPage::start(options, drives, tools(), qtSessionDispatch(), out);
        EXPECT_FALSE(started.page) << row.what;
        EXPECT_NE(started.error.find(row.expected), std::string::npos)
            << row.what << ": " << started.error;
        EXPECT_EQ(started.error.find('\n'), std::string::npos) << row.what;
        EXPECT_TRUE(out.str().empty()) << row.what;
    }
}

}  // namespace
}  // namespace corvid

namespace corvid {
namespace {

// One BadChecksum fault and one written track on drive 0 appear in the JSON as a fault count of 1
// and a write count of 1. They appear in /metrics as a dropped-packets counter labelled with the
// reason. /metrics must carry the exposition format's content type and keep the same method, Host,
// Origin and token rules as the API.
TEST_F(ControlPageTest, ServesTheCountersAsJsonAndAsMetricsUnderTheHeadRules) {
    drives.lineCounts.fault(LineFault::BadChecksum, {});
    drives.lineCounts.trackWritten(0, 5);
    HttpReply reply = send("GET", "/api/drives");
    ASSERT_EQ(reply.status, 200);
    const QJsonObject body = QJsonDocument::fromJson(reply.body).object();
    EXPECT_EQ(body["line"]["faults"]["bad_checksum"]["count"].toInt(), 1);
    EXPECT_EQ(body["drives"][0]["counters"]["writes"].toInt(), 1);

    reply = send("GET", "/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.contains("corvid_packets_dropped_total{reason=\"bad_checksum\"} 1\n"))
        << reply.body.toStdString();
    bool typed = false;
    for (const auto& [name, value] : reply.headers) {
        typed = typed || (name.toLower() == "content-type" &&
                          value == "text/plain; version=0.0.4; charset=utf-8");
    }
    EXPECT_TRUE(typed) << "the exposition format's own content type";
    EXPECT_EQ(send("POST", "/metrics").status, 405);
    EXPECT_EQ(send("GET", "/metrics", {}, {{"Host", "evil.example"}}).status, 403);
    EXPECT_EQ(send("GET", "/metrics", {}, {{"Origin", "http://evil.example"}}).status, 403);

    page.reset();
    const fs::path tokenFile = root.path() / "token";
    writeFile(tokenFile, {'a', 'b', 'c', '1', '2', '3', '\n'});
    startPage("127.0.0.2", tokenFile);
    EXPECT_EQ(send("GET", "/metrics").status, 401) << "off loopback the token is needed";
    EXPECT_EQ(send("GET", "/metrics", {}, {{"Authorization", "Bearer abc123"}}).status, 200);
}

}  // namespace
}  // namespace corvid

namespace corvid {
namespace {

// The snapshot carries each drive's track map whole. A "line" event then carries the counts, and a
// map only when it has changed since it was last sent.
TEST_F(ControlPageTest, PushesTheLinesCountersAndAChangedMapOnlyOnce) {
    ASSERT_EQ(send("POST", "/api/drives/3/mount", R"({"image": "b.dsk"})").status, 200);
    EventStream view(host, page->port());
    ASSERT_TRUE(view.waitFor("event: drives\ndata: ")) << view.seen.toStdString();
    ASSERT_TRUE(view.waitFor(R"("map":"...................................")"))
        << "the snapshot carries each map whole: " << view.seen.toStdString();
    ASSERT_TRUE(view.waitFor("\n\n"));

    // A read of track 5 on drive 3 marks the sixth character of that drive's map with "r".
    // lineMoved is what prompts the "line" event.
    drives.lineCounts.trackRead(3, 5);
    drives.lineCounts.fault(LineFault::BadBlock, {});
    drives.lineMoved();
    ASSERT_TRUE(view.waitFor("event: line\ndata: ")) << view.seen.toStdString();
    ASSERT_TRUE(view.waitFor("\n\n"));
    // Only the text from the newest "line" event on is checked, so an earlier event cannot satisfy
    // these expectations.
    const QByteArray first = view.seen.mid(view.seen.lastIndexOf("event: line"));
    EXPECT_TRUE(first.contains(R"("bad_block":{"count":1,)")) << first.toStdString();
    EXPECT_TRUE(first.contains(R"("drive":3)")) << first.toStdString();
    EXPECT_TRUE(first.contains(R"("map":".....r.............................")"))
        << first.toStdString();

    // The counts move again, the map does not: it is not sent again.
    drives.lineCounts.trackRead(3, 5);
    drives.lineMoved();
    ASSERT_TRUE(view.waitFor("event: line\ndata: ")) << view.seen.toStdString();
    ASSERT_TRUE(view.waitFor("\n\n"));
    const QByteArray second = view.seen.mid(view.seen.lastIndexOf("event: line"));
    EXPECT_TRUE(second.contains(R"("reads":2)")) << second.toStdString();
    EXPECT_FALSE(second.contains(R"("map")")) << second.toStdString();

    // At rest nothing more goes out.
    EXPECT_FALSE(view.waitFor("event: line", std::chrono::milliseconds(400)));
}

}  // namespace
}  // namespace corvid
