/*
 * Tests SessionDriveControl, the view and control of drives over a ServingSession, with the
 * session running on a scripted port and a fake clock. The fixture opens ttyUSB0, starts the
 * session and makes a temporary image, cpm.dsk; arrive() pushes bytes, tells the session the port
 * is readable and runs 10 ms of ticks so a packet is served. The tests check that control calls
 * either change the session or return an error saying why, and that drives() reports images,
 * sizes, protection, lamps and tracks whoever made the change. They also check that changeCount
 * grows on each visible change and that a watcher hears the kind of each change. DriveChangeTap is
 * checked to pass every event on and to call back with the drive number only for drive events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/session/serving_session.h"
#include "core/session/session_drive_control.h"
#include "recorders.h"
#include "scripted_device.h"
#include "temp_image.h"
#include "wire_bytes.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::openedImage;
using testing::RecordingDisplay;
using testing::RecordingEvents;
using testing::ScriptedDevice;
using testing::ScriptedPort;
using testing::TempDir;
using testing::trackPacket;

// Size of cpm.dsk: 77 blocks of the 4384-byte length the READ packets below use.
constexpr std::uint64_t k8inBytes = 77 * 4384;

// A session on a scripted line, with the control over as many drives as the headless server.
class SessionDriveControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The port is opened before start so the session starts with a line to serve.
        session->openPort("ttyUSB0", 403200, FailureReport::Silent);
        session->start();
    }

    // Runs ticks until nothing is due or `until` has come.
    void runUntil(std::chrono::milliseconds until) {
        testing::runSessionUntil(*session, clock, until);
    }
    void arrive(const testing::Bytes& bytes) {
        port.arrive(bytes);
        session->portReadable();
        // 10 ms covers the next tick, which serves what arrived.
        runUntil(clock.now() + 10ms);
    }

    // Members are built in declaration order, which this order relies on: dir before cpm, clock
    // before the port, port before the device, and the session, built from device, display and
    // events, before the control that wraps it.
    TempDir dir;
    const std::filesystem::path cpm = dir.makeImage("cpm.dsk", k8inBytes);
    FakeClock clock;
    ScriptedPort port{clock};
    ScriptedDevice device{port};
    RecordingDisplay display;
    RecordingEvents events;
    std::unique_ptr<ServingSession> session = std::make_unique<ServingSession>(
        device, display, events, [this] { return ServingSession::Time(clock.now()); });
    // kDriveSlots drives, the 16 that drives() lists below.
    SessionDriveControl control{*session, kDriveSlots};
};

TEST_F(SessionDriveControlTest, CallsChangeTheSessionOrSayWhyNot) {
    struct Row {
        const char* what;
        // Each row runs one call on a freshly emptied session; error is a substring the reason
        // must contain, and an empty one matches any reason.
        std::function<ControlOutcome(DriveControl&)> call;
        bool ok;
        // Part of the error when not ok.
        std::string error;
        bool loaded;
        bool isProtected;
    };
    const std::filesystem::path missing = dir.path() / "gone.dsk";
    const Row rows[] = {
        {"mount",
         [&](DriveControl& c) {
             return c.mount(MountRequest::opened(2, openedImage(cpm), cpm, false));
         },
         true, "", true, false},
        {"mount protected",
         [&](DriveControl& c) {
             return c.mount(MountRequest::opened(2, openedImage(cpm), cpm, true));
         },
         true, "", true, true},
        {"a file that could not be opened: named in the reason",
         [&](DriveControl& c) {
             // The image cannot be opened, and the mount refuses with a reason that names the
             // file.
             return c.mount(MountRequest::opened(2, openedImage(missing), missing, false));
         },
         false, "gone.dsk", false, false},
        {"a drive past the last",
         [&](DriveControl& c) {
             // Drives are numbered 0 to 15, so 16 is one past the last.
             return c.mount(MountRequest::opened(16, openedImage(cpm), cpm, false));
         },
         false, "no drive 16", false, false},
        {"a negative drive", [&](DriveControl& c) { return c.unmount(-1); }, false, "no drive -1",
         false, false},
        {"emptying an empty drive is what was asked", [&](DriveControl& c) { return c.unmount(2); },
         true, "", false, false},
        {"protecting an empty drive", [&](DriveControl& c) { return c.setProtected(2, true); },
         false, "drive 2 has no image", false, false},
    };
    for (const Row& row : rows) {
        // Every row starts with all drives empty, so no row sees what an earlier one mounted.
        session->unmountAll();
        const ControlOutcome outcome = row.call(control);
        EXPECT_EQ(outcome.ok, row.ok) << row.what << ": " << outcome.error;
        EXPECT_NE(outcome.error.find(row.error), std::string::npos)
            << row.what << ": " << outcome.error;
        // ok and an empty error always go together.
        EXPECT_EQ(outcome.ok, outcome.error.empty()) << row.what;
        EXPECT_EQ(session->drives().isLoaded(2), row.loaded) << row.what;
        EXPECT_EQ(session->drives().isProtected(2), row.isProtected) << row.what;
    }
}

TEST_F(SessionDriveControlTest, ProtectionChangesOnALoadedDrive) {
    ASSERT_TRUE(control.mount(MountRequest::opened(1, openedImage(cpm), cpm, false)).ok);
    EXPECT_TRUE(control.setProtected(1, true).ok);
    EXPECT_TRUE(session->drives().isProtected(1));
    EXPECT_TRUE(control.drives()[1].writeProtected);
    EXPECT_TRUE(control.setProtected(1, false).ok);
    EXPECT_FALSE(control.drives()[1].writeProtected);
}

TEST_F(SessionDriveControlTest, DrivesShowImagesLampsAndTracks) {
    // Mounted through the session itself, by name and protected, not through the control; the
    // control must still report it.
    ASSERT_TRUE(session->mount(MountRequest::byName(1, cpm, true)).mounted)
        << "mounted by another front end";
    const std::filesystem::path far = dir.makeImage("far.dsk", 2192);
    ASSERT_TRUE(session->mount(MountRequest::byName(12, far)).mounted);
    // A READ for drive 1, track 12, which sets that drive's track and lights its lamps.
    arrive(trackPacket("READ", 1, 12, 4384));

    const std::vector<DriveState> drives = control.drives();
    // One entry per slot, empty drives included.
    ASSERT_EQ(drives.size(), 16u);
    for (std::size_t i = 0; i < drives.size(); ++i) {
        EXPECT_EQ(drives[i].drive, static_cast<std::int32_t>(i)) << "in drive order";
    }
    const DriveState& one = drives[1];
    EXPECT_EQ(one.image, std::optional<std::string>("cpm.dsk"));
    EXPECT_EQ(one.path, cpm);
    EXPECT_EQ(one.bytes, k8inBytes);
    EXPECT_TRUE(one.writeProtected);
    EXPECT_TRUE(one.diskEnable) << "a read lights the drive's lamps";
    EXPECT_TRUE(one.headLoad);
    EXPECT_EQ(one.track, 12);
    EXPECT_EQ(one.trackCaption, "Track");

    EXPECT_FALSE(drives[0].image.has_value());
    EXPECT_FALSE(drives[0].diskEnable);
    EXPECT_EQ(drives[12].image, std::optional<std::string>("far.dsk"));
    EXPECT_EQ(drives[12].bytes, 2192u);
    // Drive 12 got no READ, and drives past 3 have no lamps to light.
    EXPECT_FALSE(drives[12].diskEnable) << "drives past 3 have no lamps";

    // Short blocks turn the caption, as in the window.
    session->UpdateIndicators(1, 0, 300, 128);
    EXPECT_EQ(control.drives()[1].trackCaption, "Block");
    EXPECT_EQ(control.drives()[1].track, 300);
    EXPECT_FALSE(control.drives()[1].headLoad);
    session->UpdateIndicators(1, 0, 7, 128);
    // The number is reported as 7; padding it is left to whoever shows it.
    EXPECT_EQ(control.drives()[1].track, 7) << "a one-digit number, shown padded";
}

// The size shown is the served file's. A name swapped for a link to a file elsewhere (or for
// another file) after the mount must not show, nor give away, that other file's size.
TEST_F(SessionDriveControlTest, SizeIsTheOpenFilesNotWhatTheNameNowIs) {
    // Mounted from an already opened file, so the size must come from that open file, not from a
    // later look at the path.
    ASSERT_TRUE(session->mount(MountRequest::opened(2, openedImage(cpm), cpm, false)).mounted);
    TempDir elsewhere;
    const std::filesystem::path outside = elsewhere.makeImage("outside.bin", 12345);
    std::error_code error;
    // Removing a name that is in use can fail, and then the swap below cannot be staged.
    if (!std::filesystem::remove(cpm, error)) {
        // Windows refuses to remove a file another handle has open without sharing its
        // deletion, so there the name cannot change under a served image.
        GTEST_SKIP() << "an open file's name cannot be taken here: " << error.message();
    }
    // The old name now points at a 12345-byte file elsewhere.
    std::filesystem::create_symlink(outside, cpm);

    EXPECT_EQ(control.drives()[2].bytes, k8inBytes) << "a link now under the name";

    std::filesystem::remove(cpm);
    EXPECT_EQ(control.drives()[2].bytes, k8inBytes) << "the name gone altogether";
}

// changeCount never goes down and must rise exactly when something a viewer can see has changed.
TEST_F(SessionDriveControlTest, ChangeCountGrowsOnEveryVisibleChangeWhoeverMadeIt) {
    struct Row {
        const char* what;
        std::function<void()> change;
        bool grows;
    };
    const Row rows[] = {
        {"nothing happened", [] {}, false},
        {"mounted by the page",
         [&] { control.mount(MountRequest::opened(0, openedImage(cpm), cpm, false)); }, true},
        {"mounted by the window", [&] { session->mount(MountRequest::byName(3, cpm)); }, true},
        {"protected", [&] { session->setProtected(3, true); }, true},
        {"a read lights the lamps", [&] { arrive(trackPacket("READ", 0, 5, 4384)); }, true},
        {"the same read again", [&] { arrive(trackPacket("READ", 0, 5, 4384)); }, false},
        {"another track", [&] { arrive(trackPacket("READ", 0, 6, 4384)); }, true},
        {"the lamps going grey", [&] { runUntil(clock.now() + 5000ms); }, true},
        {"lit and grey again between two calls, all as it was",
         [&] {
             arrive(trackPacket("READ", 0, 6, 4384));
             // 5000 ms is enough for the 300 empty polls, 3000 ms at 10 ms apart, that turn the
             // lamps grey; the count rises even though the state at the end matches the start.
             runUntil(clock.now() + 5000ms);
         },
         true},
        {"a failed mount",
         [&] {
             // A refused mount changes nothing shown, so the count stays.
             control.mount(MountRequest::opened(1, openedImage(dir.path() / "gone.dsk"),
                                                dir.path() / "gone.dsk", false));
         },
         false},
        {"unmounted", [&] { session->unmount(3); }, true},
        {"a refused call", [&] { control.setProtected(3, true); }, false},
    };
    // Each row is measured against the count left by the one before.
    std::uint64_t before = control.changeCount();
    for (const Row& row : rows) {
        row.change();
        const std::uint64_t after = control.changeCount();
        EXPECT_EQ(after > before, row.grows) << row.what;
        EXPECT_GE(after, before) << row.what << ": never shrinks";
        before = after;
    }
}

TEST_F(SessionDriveControlTest, TellsAWatcherOfEachKindOfChangeAsItHappens) {
    std::vector<SessionChange> seen;
    // The watcher is told the kind of each change as it happens.
    control.watchChanges([&](SessionChange change) { seen.push_back(change); });
    // saw() empties the record each time, so each row is judged only on what its own change
    // reported; the kind may be one among several.
    const auto saw = [&](SessionChange kind) {
        const bool found = std::find(seen.begin(), seen.end(), kind) != seen.end();
        seen.clear();
        return found;
    };
    struct Row {
        const char* what;
        std::function<void()> change;
        SessionChange kind;
    };
    const Row rows[] = {
        {"a mount", [&] { session->mount(MountRequest::byName(1, cpm)); }, SessionChange::Drives},
        {"protection", [&] { session->setProtected(1, true); }, SessionChange::Drives},
        {"a packet", [&] { arrive(trackPacket("READ", 1, 5, 4384)); }, SessionChange::Packet},
        {"its lamps", [&] { arrive(trackPacket("READ", 1, 6, 4384)); }, SessionChange::Activity},
        {"the lamps going grey", [&] { runUntil(clock.now() + 5000ms); }, SessionChange::Activity},
        {"a track sent", [&] { arrive(trackPacket("READ", 1, 7, 4384)); }, SessionChange::Line},
        {"a bad checksum", [&] { arrive(testing::Bytes(10, 0x41)); }, SessionChange::Line},
        {"the port closed", [&] { session->closePort(); }, SessionChange::Port},
        {"an unmount", [&] { session->unmount(1); }, SessionChange::Drives},
    };
    for (const Row& row : rows) {
        row.change();
        EXPECT_TRUE(saw(row.kind)) << row.what;
    }
    // After closePort the link reports the port as Closed.
    EXPECT_EQ(control.link().port.state, PortState::Closed);

    session->openPort("ttyUSB0", 403200, FailureReport::Silent);
    EXPECT_EQ(control.link().port.state, PortState::Open);
    EXPECT_EQ(control.link().port.name, "ttyUSB0");
    // The time of day of the last packet, which was served earlier in this test.
    EXPECT_GT(control.link().lastPacketUnixMs, 0) << "the last packet's time of day";
    session->mount(MountRequest::byName(1, cpm));
    arrive(trackPacket("READ", 1, 9, 4384));
    const DriveActivity shown = control.activity(1);
    EXPECT_TRUE(shown.diskEnable);
    EXPECT_EQ(shown.track, 9);
    // activity() and drives() must agree on the track.
    EXPECT_EQ(shown.track, control.drives()[1].track) << "the same as drives() says";

    seen.clear();
    // An empty function removes the watcher.
    control.watchChanges({});
    session->unmount(1);
    EXPECT_TRUE(seen.empty()) << "an emptied watcher is not called";
}

TEST(DriveChangeTapTest, PassesEverythingOnAndCallsBackOnDriveChanges) {
    RecordingEvents inner;
    std::vector<std::int32_t> calls;
    // The tap wraps an inner events sink and also calls back with the drive number on mount,
    // protection and unmount events.
    DriveChangeTap tap(inner, [&calls](std::int32_t drive) { calls.push_back(drive); });
    // Port events go on to the inner sink without a callback.
    tap.portChanged({PortState::Lost, "ttyUSB0", 403200, {}});
    tap.showPortError("gone");
    EXPECT_TRUE(calls.empty()) << "port events are not drive changes";
    tap.driveMounted(1, "a.dsk");
    tap.driveProtectionChanged(2, true);
    tap.driveUnmounted(3);
    EXPECT_EQ(calls, (std::vector<std::int32_t>{1, 2, 3})) << "each with its drive";
    EXPECT_EQ(inner.messages, std::vector<std::string>{"gone"});
    // showPortError lands in messages, not in the trace, so the trace holds four entries.
    EXPECT_EQ(inner.trace.size(), 4u) << "the port change and three drive changes, passed on";
}

}  // namespace
}  // namespace corvid
