// The console server over a fake host, on every system: what it opens, remembers and refuses
// before anything is served, and the state file it keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/images/remembered_mounts.h"
#include "core/session/mount_memory.h"
#include "core/session/serving_session.h"
#include "frontend/console/console_server.h"
#include "platform/port_facts.h"
#include "scripted_device.h"
#include "temp_image.h"

namespace corvid {
namespace {

using testing::FakeClock;
using testing::ScriptedDevice;
using testing::ScriptedPort;
using testing::TempDir;

constexpr std::uint64_t kImageBytes = 77 * 4384;

// Returns the path's UTF-8 text as a std::string, so options and state-file entries hold the same
// text on every system. Since C++20, u8string gives char8_t characters, which std::string takes
// only through this iterator copy.
std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// A host whose loop runs `whileServing` with the session, as if the operator then stopped it.
class FakeHost final : public ConsoleHost {
  public:
    // Members are built in the order they are declared: the clock first, then the port over it,
    // then the device over the port. Reordering the declarations below would hand the device a
    // port that is not built yet.
    FakeHost() : device(port) {}

    // Everything the server reads or writes on the line goes through this scripted device, so a
    // test can feed the port and later ask whether the device was left open.
    SerialDevice& line() override { return device; }
    // Always zero, so nothing the server takes from the time of day changes from one run to the
    // next.
    std::chrono::milliseconds timeOfDay() override { return std::chrono::milliseconds(0); }
    // Dispatched work is only queued in posted and never run here; a test runs an entry itself, as
    // the host's loop would when it took it.
    SessionDispatch dispatch() override {
        return [this](std::function<void()> work) { posted.push_back(std::move(work)); };
    }
    void catchStops() override { stopsCaught = true; }
    // Marks the run as served and checks that catchStops came first. It then calls the server's
    // serving callback if one was given, then the test's whileServing, and returns loopFailure.
    // The tests expect exit 0 when that string is empty, and exit 1 with the text printed once
    // when it is not.
    std::string serve(ServingSession& session, bool,
                      const std::function<void()>& serving) override {
        served = true;
        EXPECT_TRUE(stopsCaught) << "stops are caught before serving begins";
        if (serving) {
            serving();
        }
        if (whileServing) {
            whileServing(session);
        }
        return loopFailure;
    }
    // Counted rather than flagged, so a test can check that each run calls it exactly once, even
    // when the loop fails.
    void finished() override { finishedCalls++; }

    FakeClock clock;
    ScriptedPort port{clock};
    ScriptedDevice device;
    // The test's actions while the session is live; left empty, serving returns as soon as it
    // begins.
    std::function<void(ServingSession&)> whileServing;
    // Work posted through dispatch, in posting order, waiting for the test to run it.
    std::vector<std::function<void()>> posted;
    std::string loopFailure;
    bool stopsCaught = false;
    bool served = false;
    int finishedCalls = 0;
};

class FakeLauncher final : public ControlPageLauncher {
  public:
    // Keeps what the server hands to the page: the drive control (so a test can act through the
    // page while serving), how many drives it lists at that moment, and the dispatch. Start
    // succeeds only when failure is empty; otherwise failure's text goes back through error.
    bool start(const ServerOptions&, DriveControl& drives, SessionDispatch dispatch,
               std::string& error) override {
        started = true;
        control = &drives;
        // Counts every drive the control lists at start, not only mounted ones: one image on drive
        // 0 still gives 16 here.
        loadedAtStart = drives.drives().size();
        givenDispatch = std::move(dispatch);
        error = failure;
        return failure.empty();
    }
    void stop() override { ++stops; }

    std::string failure;
    bool started = false;
    // Not owned; it points into the server's state and is only used while runConsoleServer is
    // running.
    DriveControl* control = nullptr;
    std::size_t loadedAtStart = 0;
    SessionDispatch givenDispatch;
    int stops = 0;
};

// Headless options on port "COM5" with the given drives; each test then adds its own state file,
// protection or control port.
ServerOptions serving(const std::vector<DriveImage>& drives) {
    ServerOptions options;
    options.mode = RunMode::Headless;
    options.port = "COM5";
    options.drives = drives;
    return options;
}

TEST(ConsoleServerTest, TheStateFileIsWrittenAtStartKeptAfterAStopAndReadAtTheNext) {
    TempDir dir;
    const std::filesystem::path a = dir.makeImage("a.dsk", kImageBytes);
    const std::filesystem::path b = dir.makeImage("b.dsk", kImageBytes);
    const std::filesystem::path state = dir.path() / "drives.state";

    // Drives 0 and 5 hold images, and drive 0 is protected, so the file must record both the
    // protection flag and the path.
    ServerOptions first = serving({{0, utf8(a)}, {5, utf8(b)}});
    first.protectedDrives = {0};
    first.stateFile = utf8(state);
    FakeHost host;
    std::vector<RememberedMount> whileServing;
    // Reads the file while the session is live, then unmounts drive 5; the file must drop from two
    // entries to one before the server stops.
    host.whileServing = [&](ServingSession& session) {
        whileServing = readStateFile(state).mounts;
        session.unmount(5);
        EXPECT_EQ(readStateFile(state).mounts.size(), 1u) << "each change is written at once";
    };
    // A null launcher means no control page in this run.
    EXPECT_EQ(runConsoleServer(first, host, nullptr), 0);
    // Each entry is {drive, protected, path}, compared in this order.
    EXPECT_EQ(whileServing, (std::vector<RememberedMount>{{0, true, utf8(a)}, {5, false, utf8(b)}}))
        << "written as serving begins";
    // The stop leaves drive 0 in the file, so the next run can bring it back.
    EXPECT_EQ(readStateFile(state).mounts, (std::vector<RememberedMount>{{0, true, utf8(a)}}))
        << "stopping empties no remembered drive";
    EXPECT_EQ(host.finishedCalls, 1);

    // The next run brings the drive back, protected; a --drive for the same drive wins.
    ServerOptions second = serving({});
    // No --drive this time: drive 0 can only come from the file.
    second.stateFile = utf8(state);
    FakeHost again;
    again.whileServing = [&](ServingSession& session) {
        EXPECT_EQ(session.drives().mountedPath(0), a);
        EXPECT_TRUE(session.drives().isProtected(0));
    };
    EXPECT_EQ(runConsoleServer(second, again, nullptr), 0);
    EXPECT_TRUE(again.served);

    // A --drive for drive 0 replaces the remembered image, and without --protect the drive is
    // served unprotected, although the file had it protected.
    ServerOptions third = serving({{0, utf8(b)}});
    third.stateFile = utf8(state);
    FakeHost overridden;
    overridden.whileServing = [&](ServingSession& session) {
        EXPECT_EQ(session.drives().mountedPath(0), b);
        EXPECT_FALSE(session.drives().isProtected(0));
    };
    EXPECT_EQ(runConsoleServer(third, overridden, nullptr), 0);
    // The file is rewritten to what the command line chose.
    EXPECT_EQ(readStateFile(state).mounts, (std::vector<RememberedMount>{{0, false, utf8(b)}}));
}

// A remembered image that is missing at start (a disk not plugged in yet) is said once and
// stays remembered, whatever else changes, until its drive is unmounted or given another image
// while serving; once it is back, the next start mounts it.
TEST(ConsoleServerTest, RememberedImagesMissingAtStartAreKeptAndMountedWhenBack) {
    TempDir dir;
    const std::filesystem::path a = dir.makeImage("a.dsk", kImageBytes);
    const std::filesystem::path b = dir.makeImage("b.dsk", kImageBytes);
    // This path and the two after it name files that are never created, so three of the four
    // entries are missing at start.
    const std::filesystem::path later = dir.path() / "later.dsk";
    const std::filesystem::path replaced = dir.path() / "replaced.dsk";
    const std::filesystem::path dropped = dir.path() / "dropped.dsk";
    const std::filesystem::path state = dir.path() / "drives.state";
    const std::vector<RememberedMount> remembered = {{0, false, utf8(a)},
                                                     {2, true, utf8(later)},
                                                     {3, false, utf8(replaced)},
                                                     {4, false, utf8(dropped)}};
    // An empty returned string means the file was written.
    ASSERT_EQ(writeStateFile(state, remembered), "");

    ServerOptions first = serving({});
    first.stateFile = utf8(state);
    // A control port plus a FakeLauncher gives the test page.control, to act as the page while
    // serving.
    first.controlPort = 8080;
    FakeHost host;
    FakeLauncher page;
    host.whileServing = [&](ServingSession& session) {
        // Rewriting the file at start keeps the three missing entries exactly as they were.
        EXPECT_EQ(readStateFile(state).mounts, remembered) << "the start keeps the missing ones";
        // Unmounting drive 0, the one image that did open, removes only its own entry.
        session.unmount(0);
        EXPECT_EQ(readStateFile(state).mounts,
                  (std::vector<RememberedMount>(remembered.begin() + 1, remembered.end())))
            << "rewritten for another drive, the file keeps them";
        // Mounting b on drive 3 replaces that drive's missing entry, "replaced.dsk".
        ASSERT_TRUE(session.mount(MountRequest::byName(3, b, false)).mounted);
        ASSERT_NE(page.control, nullptr);
        // Drive 4 holds nothing, since its image is missing, yet an unmount through the page
        // succeeds and drops its remembered entry.
        EXPECT_TRUE(page.control->unmount(4).ok) << "the page empties the drive it shows empty";
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runConsoleServer(first, host, &page), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The three missing images make one stderr line together, not one line each.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("Could not open 3 remembered images"), std::string::npos) << err;
    // Drive 2 stays as remembered (still missing, still protected), and drive 3 now holds b;
    // drives 0 and 4 are gone.
    const std::vector<RememberedMount> kept = {{2, true, utf8(later)}, {3, false, utf8(b)}};
    EXPECT_EQ(readStateFile(state).mounts, kept)
        << "a new mount replaces, an unmount drops, a stop keeps";

    // The disk is back: the next start mounts it, protected as it was.
    ASSERT_TRUE(std::filesystem::copy_file(a, later));
    ServerOptions second = serving({});
    second.stateFile = utf8(state);
    FakeHost again;
    again.whileServing = [&](ServingSession& session) {
        EXPECT_EQ(session.drives().mountedPath(2), later);
        EXPECT_TRUE(session.drives().isProtected(2));
        EXPECT_EQ(session.drives().mountedPath(3), b);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runConsoleServer(second, again, nullptr), 0);
    // Every remembered image opens now, so nothing is printed to stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readStateFile(state).mounts, kept);
}

TEST(ConsoleServerTest, WhatCannotBeServedIsRefusedBeforeServingWithNothingLeftOpen) {
    TempDir dir;
    const std::filesystem::path a = dir.makeImage("a.dsk", kImageBytes);
    const std::filesystem::path folder = dir.path() / "a folder";
    std::filesystem::create_directories(folder);

    // One refusal case: a label, a change to the options or host, the expected exit code, and text
    // that stderr must contain.
    struct Row {
        const char* what;
        std::function<void(ServerOptions&, FakeHost&)> change;
        int exitCode;
        const char* says;
    };
    // Built from deniedPortAdvice(), so the expected line holds whatever advice this system gives.
    const std::string deniedLine =
        "Cannot open port \"COM5\": Permission denied (" + deniedPortAdvice() + ")";
    // The three option refusals expect exit code 2; the state folder, missing image and ports that
    // do not open expect 1.
    const Row rows[] = {
        {"a folder as the state file",
         [&](ServerOptions& o, FakeHost&) { o.stateFile = utf8(folder); }, 1, "cannot read"},
        {"--protect of an empty drive",
         [](ServerOptions& o, FakeHost&) { o.protectedDrives = {3}; }, 2,
         "--protect 3: drive 3 has no image"},
        {"--scratch of an empty drive", [](ServerOptions& o, FakeHost&) { o.scratchDrives = {9}; },
         2, "--scratch 9: drive 9 has no image"},
        {"a missing image",
         [&](ServerOptions& o, FakeHost&) {
             // Drive 1 names a file that is never created.
             o.drives.push_back({1, utf8(dir.path() / "no.dsk")});
         },
         1, "no.dsk"},
        {"a port that does not open",
         [](ServerOptions&, FakeHost& h) { h.device.failing.insert("COM5"); }, 1,
         "--list-ports shows the ports there are"},
        {"a port refused to this user: this system's advice",
         [](ServerOptions&, FakeHost& h) {
             // COM5 now fails with a permission cause rather than not-found, so the expected line
             // carries the permission advice, not the pointer to --list-ports.
             h.device.failing.insert("COM5");
             h.device.failure.reason = "Permission denied";
             h.device.failure.notFound = false;
             h.device.failure.permissionDenied = true;
         },
         1, deniedLine.c_str()},
        {"--control on a build without the page",
         [](ServerOptions& o, FakeHost&) { o.controlPort = 8080; }, 2,
         "--control: this build has no control page"},
    };
    // Each row starts from fresh options with drive 0 mounted and a fresh host, so no row's change
    // carries into the next.
    for (const Row& row : rows) {
        ServerOptions options = serving({{0, utf8(a)}});
        FakeHost host;
        row.change(options, host);
        ::testing::internal::CaptureStderr();
        // No launcher is passed, which is why the --control row is refused as a build without the
        // page.
        const int code = runConsoleServer(options, host, nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, row.exitCode) << row.what;
        EXPECT_NE(err.find(row.says), std::string::npos) << row.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << row.what << ": " << err;
        EXPECT_FALSE(host.served) << row.what << ": nothing is served";
        // Whichever step refused, the device must not be left open.
        EXPECT_FALSE(host.device.isOpen()) << row.what << ": the port is not left open";
    }
    // Using the folder as a state file neither replaces nor removes it.
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "the folder is left as it was";
}

TEST(ConsoleServerTest, TheControlPageStartsOverTheOpenDrivesAndStopsBeforeTheyClose) {
    TempDir dir;
    const std::filesystem::path a = dir.makeImage("a.dsk", kImageBytes);
    ServerOptions options = serving({{0, utf8(a)}});
    options.controlPort = 8080;

    FakeHost host;
    FakeLauncher page;
    host.whileServing = [&](ServingSession& session) {
        EXPECT_EQ(page.stops, 0);
        // The page gets a dispatch from the server, which posts into the host's queue.
        ASSERT_TRUE(page.givenDispatch) << "the page hands its work to the host's loop";
        // Posting only queues the work: protection changes when the test runs the queued entry, as
        // the host's loop would.
        page.givenDispatch([&session] { session.setProtected(0, true); });
        ASSERT_EQ(host.posted.size(), 1u);
        EXPECT_FALSE(session.drives().isProtected(0)) << "nothing runs until the loop takes it";
        host.posted.front()();
        EXPECT_TRUE(session.drives().isProtected(0));
    };
    EXPECT_EQ(runConsoleServer(options, host, &page), 0);
    EXPECT_TRUE(page.started);
    // Only drive 0 holds an image, yet the page is shown all 16 drives.
    EXPECT_EQ(page.loadedAtStart, 16u) << "the page sees every drive the console serves";
    // Zero stops while serving (checked above) and exactly one afterwards, so the page stops after
    // serving ends.
    EXPECT_EQ(page.stops, 1);

    FakeHost refused;
    FakeLauncher failing;
    failing.failure = "cannot listen on 127.0.0.1:8080: Address already in use";
    ::testing::internal::CaptureStderr();
    // A page that cannot start ends the run with exit 1 and one prefixed stderr line, before
    // anything is served or the port is left open.
    EXPECT_EQ(runConsoleServer(options, refused, &failing), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "corvid-server: " + failing.failure + "\n");
    EXPECT_FALSE(refused.served);
    EXPECT_FALSE(refused.device.isOpen());
}

TEST(ConsoleServerTest, ALoopThatCannotGoOnIsOneLineAndExitOneAfterAnOrderlyShutdown) {
    TempDir dir;
    const std::filesystem::path a = dir.makeImage("a.dsk", kImageBytes);
    FakeHost host;
    // A non-empty result from serve stands for a loop that could not go on.
    host.loopFailure = "the serving loop cannot wait: Access is denied.";
    ::testing::internal::CaptureStderr();
    // Exit 1, even though the images opened and serving began.
    EXPECT_EQ(runConsoleServer(serving({{0, utf8(a)}}), host, nullptr), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "corvid-server: " + host.loopFailure + "\n");
    // The shutdown still closes the port and calls finished once.
    EXPECT_FALSE(host.device.isOpen());
    EXPECT_EQ(host.finishedCalls, 1);
}

}  // namespace
}  // namespace corvid

namespace corvid {
namespace {

TEST(ConsoleServerTest, OnStopOneLineSaysWhatTheLineCarried) {
    TempDir dir;
    const std::filesystem::path a = dir.makeImage("a.dsk", kImageBytes);
    FakeHost host;
    host.whileServing = [&host](ServingSession& session) {
        // Ten identical bytes that the session does not take as a packet; the summary below counts
        // them as one bad_checksum fault.
        std::vector<std::uint8_t> bad(10, 0x41);
        host.port.arrive(bad);
        // tick lets the session take in what has arrived on the port before the host returns.
        session.tick();
    };
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runConsoleServer(serving({{0, utf8(a)}}), host, nullptr), 0);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // On stop, stdout carries one summary line: no packets, 10 bytes in, 0 out, and the one fault.
    EXPECT_NE(printed.find("line at stop: 0 packets (read 0, write 0, stat 0), 10 bytes in, 0 "
                           "out; faults: bad_checksum 1\n"),
              std::string::npos)
        << printed;
}

}  // namespace
}  // namespace corvid
