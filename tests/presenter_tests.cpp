// The window presenter against a fake view: the scenario table both windows also run, and
// the few things only the presenter decides.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/display/drive_display.h"
#include "core/session/session_drive_control.h"
#include "frontend/presenter/window_presenter.h"
#include "scripted_device.h"
#include "system_facts.h"
#include "temp_image.h"
#include "window_scenarios.h"
#include "wire_bytes.h"

namespace corvid::testing {
namespace {

// Keeps settings in a map. A name never written reads as a default StoredSetting; every write
// stores the text as a Text setting and returns an empty string.
class MapStore final : public SettingsStore {
  public:
    StoredSetting read(std::string_view name) override {
        const auto found = values.find(std::string(name));
        return found == values.end() ? StoredSetting{} : found->second;
    }
    std::string write(std::string_view name, std::string_view text) override {
        values[std::string(name)] = {StoredSetting::Kind::Text, std::string(text)};
        return {};
    }
    std::map<std::string, StoredSetting> values;
};

// Discards every drive-display call, so these tests observe only the view.
class NoDisplay final : public DriveDisplay {
  public:
    void setTrackText(int, std::string_view) override {}
    void setGauge(int, std::int32_t, std::int32_t, int) override {}
    void setTrackCaption(int, std::string_view) override {}
    void setLamp(Lamp, LampColour) override {}
};

// Each UTF-16 unit is narrowed to one char, which matches UTF-8 only for units below 0x80.
std::string utf8Of(const std::u16string& text) {
    std::string out;
    for (const char16_t c : text) {
        // The tests' paths are ASCII.
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Draws nothing: keeps what it was told, and answers from the scenario's queues.
class FakeView final : public WindowView {
  public:
    // The view holds a reference to the scenario record, which must outlive it. Errors and the
    // answers to questions and file dialogs go through that record; everything else lands in the
    // public fields below for tests to read.
    explicit FakeView(ScenarioRecord& said) : said(said) {}

    void showPorts(const std::vector<PortEntry>& shown) override { ports = shown; }
    // A non-negative entry picks a name from the last list given to showPorts and must be below
    // its size; a negative entry shows the given text instead.
    void showPortChoice(int entry, std::string_view text) override {
        portEntry = entry;
        box = entry >= 0 ? ports[static_cast<std::size_t>(entry)].name : std::string(text);
    }
    std::string portText() const override { return box; }
    void showBaudChoice(int entry) override { baud = entry; }
    int baudEntry() const override { return baud; }
    void placeAt(std::int32_t left, std::int32_t top) override { corner = {left, top}; }
    std::pair<std::int32_t, std::int32_t> place() const override { return corner; }
    void showDrive(std::int32_t drive, const DriveShown& shown) override {
        drives[static_cast<std::size_t>(drive)] = shown;
    }
    void showPortState(std::string_view sentence) override { state = sentence; }
    void showError(std::string_view text) override { said.errors.emplace_back(text); }
    void showPortError(std::string_view text) override { portErrors.emplace_back(text); }
    void postErrors() override { ++errorPosts; }
    bool askYesNo(std::string_view question) override { return said.answerQuestion(question); }
    std::optional<std::filesystem::path> chooseImage(const std::filesystem::path&) override {
        return said.answerOpen();
    }
    std::optional<std::filesystem::path> chooseNewImage(const std::filesystem::path&) override {
        return said.answerNewImage();
    }
    HistoryChoice chooseCheckpoint(const HistoryDialog& dialog) override {
        return said.answerHistory(dialog);
    }
    void postClose() override { ++closesPosted; }

    // Rebuilds the path text a window would show from what showDrive last received for that drive,
    // or an empty string when nothing is loaded.
    std::string pathField(std::int32_t drive) const {
        const DriveShown& shown = drives[static_cast<std::size_t>(drive)];
        if (!shown.loaded) {
            return {};
        }
        return utf8Of(drivePathText(shown.path.u16string(), shown.writeProtected, shown.scratch));
    }

    std::vector<PortEntry> ports;
    int portEntry = -1;
    std::string box;
    int baud = -1;
    // Where a window is laid out before start-up moves it.
    std::pair<std::int32_t, std::int32_t> corner{490, 186};
    // Indexed by drive number in showDrive, so a drive must be below kWindowDrives.
    std::array<DriveShown, kWindowDrives> drives{};
    std::string state;
    std::vector<std::string> portErrors;
    int errorPosts = 0;
    int closesPosted = 0;

  private:
    ScenarioRecord& said;
};

// Runs the shared window scenarios against a real WindowPresenter over a scripted device and this
// fake view, honouring enabled and disabled controls as a real window would.
class PresenterWindow final : public ScenarioWindow {
  public:
    void store(std::string_view name, const StoredSetting& value) override {
        settings.values[std::string(name)] = value;
    }
    StoredSetting stored(std::string_view name) override { return settings.read(name); }
    void listPorts(std::vector<std::string> names) override { listed = std::move(names); }

    // Each start closes any previous presenter and destroys it before replacing the view it was
    // given, then builds a fresh presenter from the scenario's options. The port-list callback
    // reads listed at call time, so a test may change listed between refreshes.
    void start(const ScenarioStart& given) override {
        close();
        presenter.reset();
        view = std::make_unique<FakeView>(said);
        run = runOf(given);
        presenter = std::make_unique<WindowPresenter>(
            device, display, *view, settings,
            [this] {
                std::vector<PortEntry> ports;
                for (const std::string& name : listed) {
                    ports.push_back({name, {}});
                }
                return ports;
            },
            [this] { return ServingSession::Time(clock.now()); }, run, "COM1");
        presenter->start();
    }
    void close() override {
        if (presenter) {
            presenter->close();
        }
    }
    void clickLoad(std::int32_t drive) override {
        if (view->drives[static_cast<std::size_t>(drive)].loaded) {
            return;  // the button is disabled
        }
        presenter->load(drive);
    }
    void clickUnload(std::int32_t drive) override { presenter->unload(drive); }
    // A menu choice does nothing unless the presenter reports that item enabled.
    void chooseFromMenu(std::int32_t drive, DriveAction action) override {
        if (menuItem(drive, action).enabled) {
            presenter->act(drive, action);
        }
    }
    // Searches the drive menu's main items first, then its new-image items; an action found in
    // neither fails the test and returns a default item.
    DriveMenuItem menuItem(std::int32_t drive, DriveAction action) override {
        const DriveMenu menu = presenter->driveMenu(drive);
        for (const DriveMenuItem& item : menu.items) {
            if (item.action == action) {
                return item;
            }
        }
        for (const DriveMenuItem& item : menu.newImage) {
            if (item.action == action) {
                return item;
            }
        }
        ADD_FAILURE() << "no such menu item";
        return {};
    }
    void dropFile(std::int32_t drive, const std::filesystem::path& path) override {
        presenter->drop(drive, path);
    }
    std::string pathField(std::int32_t drive) override { return view->pathField(drive); }
    bool loadEnabled(std::int32_t drive) override {
        return !view->drives[static_cast<std::size_t>(drive)].loaded;
    }
    std::string portBox() override { return view->box; }
    std::string portState() override { return view->state; }
    int baudEntry() override { return view->baud; }
    std::pair<std::int32_t, std::int32_t> topLeft() override { return view->corner; }
    ServingSession& session() override { return presenter->session(); }
    ScriptedPort& controllerLine() override { return scripted; }

    // Declaration order matters here. The port is built on the clock and the device on the port,
    // and view is declared before presenter so that the presenter is destroyed first.
    FakeClock clock;
    ScriptedPort scripted{clock};
    ScriptedDevice device{scripted};
    NoDisplay display;
    MapStore settings;
    std::vector<std::string> listed{"COM1"};
    std::unique_ptr<FakeView> view;
    ServerOptions run;
    std::unique_ptr<WindowPresenter> presenter;
};

class PresenterScenarios : public ::testing::TestWithParam<Scenario> {};

// Each scenario gets its own temporary directory and a fresh window, so no state carries over
// between rows.
TEST_P(PresenterScenarios, Hold) {
    TempDir scratch;
    PresenterWindow window;
    GetParam().run(window, scratch.path());
}

INSTANTIATE_TEST_SUITE_P(Table, PresenterScenarios, ::testing::ValuesIn(windowScenarios()),
                         scenarioName);

// A port typed into the box that fails to open clears the choice and shows the failure as the port
// state. Its error reaches the view only through one posted request after the tick. Changing the
// rate retries the failed port: baud entry 2 opens COM9 at 230400.
TEST(PresenterTest, APortThatFailsAfterStartUpIsReportedAndTheBoxLetGo) {
    PresenterWindow window;
    window.start({});
    window.device.failing.insert("COM9");
    window.view->box = "COM9";
    window.presenter->choiceChanged(WindowPresenter::ChangedList::Ports);
    EXPECT_EQ(window.view->portEntry, -1);
    EXPECT_EQ(window.view->box, "");
    EXPECT_EQ(window.view->state, "Cannot use COM9: No such file or directory");
    // The poller reports the one message at its next tick; the window's loop shows it once
    // the tick has returned, never a box inside the tick.
    window.presenter->session().tick();
    EXPECT_TRUE(window.view->portErrors.empty()) << "no box inside the tick";
    ASSERT_EQ(window.view->errorPosts, 1);
    window.presenter->showPendingErrors();
    window.presenter->showPendingErrors();
    ASSERT_EQ(window.view->portErrors.size(), 1u) << "shown once";
    // A new rate retries the port the box no longer shows.
    window.view->baud = 2;
    window.presenter->choiceChanged(WindowPresenter::ChangedList::Rates);
    EXPECT_EQ(window.device.opens.back(), (ScriptedDevice::Open{"COM9", 230400}));
}

// While a write exchange is in progress, a port change and a close are held back: mayClose refuses
// and the old port stays open. Once the block arrives and WSTA 0 0 is sent, the new port is taken
// and exactly one close is posted, however often mayClose was asked.
TEST(PresenterTest, APortChoiceAndTheCloseBoxWaitForAWritesStatus) {
    TempDir scratch;
    const auto disk = scratch.makeImage("disk.dsk", 4 * 4384);
    PresenterWindow window;
    window.start({.port = {},
                  .baudRate = {},
                  .mounts = {{0, disk}},
                  .protectedDrives = {},
                  .scratchDrives = {},
                  .keepHistory = true});
    ServingSession& session = window.presenter->session();
    window.scripted.arrive(trackPacket("WRIT", 0, 2, 4384));
    session.tick();
    ASSERT_TRUE(session.exchangeInProgress());

    window.view->box = "COM9";
    window.presenter->choiceChanged(WindowPresenter::ChangedList::Ports);
    EXPECT_FALSE(window.presenter->mayClose());
    EXPECT_FALSE(window.presenter->mayClose()) << "asked twice, closed once";
    EXPECT_EQ(session.portName(), "COM1") << "the port stays until the write is answered";
    EXPECT_EQ(window.view->closesPosted, 0);

    window.scripted.arrive(blockOf(Bytes(4384, 0x21)));
    session.portReadable();
    EXPECT_EQ(window.scripted.writes().back(), packetBytes("WSTA", 0, 0));
    EXPECT_EQ(session.portName(), "COM9");
    EXPECT_EQ(window.view->closesPosted, 1);
    EXPECT_TRUE(window.presenter->mayClose());
}

// Messages from historyStopped are collected behind a single post. showPendingErrors shows them as
// one error joined by a newline, and a second call shows nothing.
TEST(PresenterTest, AHistoryThatStoppedIsSaidOnceTheTickHasReturned) {
    PresenterWindow window;
    window.start({});
    // The session reports it from the tick in which the lamps go grey.
    window.presenter->historyStopped("a checkpoint could not be written: disk full");
    window.presenter->historyStopped("a checkpoint could not be written: disk gone");
    EXPECT_TRUE(window.said.errors.empty()) << "no box inside the tick";
    EXPECT_EQ(window.view->errorPosts, 1);
    window.presenter->showPendingErrors();
    window.presenter->showPendingErrors();
    EXPECT_EQ(window.said.errors, std::vector<std::string>{
                                      "a checkpoint could not be written: disk full\n"
                                      "a checkpoint could not be written: disk gone"});
}

// A mount through SessionDriveControl after the window has closed is refused, and drive 1 stays
// empty.
TEST(PresenterTest, APageMountArrivingAfterTheWindowClosedOpensNothing) {
    TempDir scratch;
    const std::filesystem::path image = scratch.makeImage("late.dsk", 77 * 4384);
    PresenterWindow window;
    window.start({});
    // The page reaches the drives through the session, not through the window's flows.
    SessionDriveControl page(window.presenter->session(), kWindowDrives);
    window.close();
    EXPECT_FALSE(page.mount(MountRequest::opened(1, openedImage(image), image, false)).ok);
    EXPECT_FALSE(window.presenter->session().drives().isLoaded(1))
        << "no image held open past the end";
}

// The open port stays in the list even when the probe no longer reports it, here placed at index 1
// after COM2.
TEST(PresenterTest, TheOpenPortStaysListedWhenTheListIsRefreshed) {
    PresenterWindow window;
    window.listed = {"COM1", "COM2"};
    window.start({});
    window.listed = {"COM2"};  // the open port cannot be probed
    window.presenter->refreshPorts();
    ASSERT_EQ(window.view->ports.size(), 2u);
    EXPECT_EQ(window.view->ports[1].name, "COM1");
}

// Index 3 of the drive menu's items is the write-protect entry here. A read-only file forces it
// checked and disabled, and mounting a writable file on the same drive enables and unchecks it.
// The test skips where no file can be made read-only.
TEST(PresenterTest, WriteProtectFollowsTheFileADriveHoldsHoweverItWasMounted) {
    // The control page mounts through the session, past the window's own flows.
    TempDir scratch;
    const std::filesystem::path locked = scratch.makeImage("locked.dsk", 77 * 4384);
    const std::filesystem::path open = scratch.makeImage("open.dsk", 77 * 4384);
    const ReadOnlyFile readOnly(locked);
    if (!readOnly.applied) {
        GTEST_SKIP() << "no file can be kept from this user's writes: " << readOnly.why;
    }
    PresenterWindow window;
    window.start({});
    ServingSession& session = window.presenter->session();
    const auto writeProtect = [&] { return window.presenter->driveMenu(1).items[3]; };

    ASSERT_TRUE(session.mount(MountRequest::byName(1, locked)).mounted);
    EXPECT_FALSE(writeProtect().enabled) << "a file that can only be read stays protected";
    EXPECT_TRUE(writeProtect().checked);

    ASSERT_TRUE(session.mount(MountRequest::byName(1, open)).mounted);
    EXPECT_TRUE(writeProtect().enabled) << "the writable file that took its place";
    EXPECT_FALSE(writeProtect().checked);
}

// Each port state has its own sentence. A failure with a reason shows the reason, a failure
// without one shows the rate, and a lost port is named exactly as given.
TEST(PresenterTest, TheWordingOfEachPortState) {
    struct Row {
        PortStatus status;
        const char* said;
    };
    const Row rows[] = {
        {{PortState::Closed, "COM1", 0, {}}, "No port open"},
        {{PortState::Open, "COM1", 403200, {}}, "COM1 open at 403200 baud"},
        {{PortState::Failed, "COM3", 9600, "Access is denied"},
         "Cannot use COM3: Access is denied"},
        {{PortState::Failed, "COM3", 9600, {}}, "Cannot use COM3 at 9600 baud"},
        {{PortState::Lost, "\\\\.\\COM12", 9600, {}},
         "\\\\.\\COM12 lost, waiting for it to return"},
        {{PortState::Lost, "ttyUSB0", 403200, {}}, "ttyUSB0 lost, waiting for it to return"},
        {{PortState::Reopened, "ttyUSB0", 460800, {}}, "ttyUSB0 back, open at 460800 baud"},
    };
    PresenterWindow window;
    window.start({});
    for (const Row& row : rows) {
        window.presenter->portChanged(row.status);
        EXPECT_EQ(window.view->state, row.said) << row.said;
    }
}

}  // namespace
}  // namespace corvid::testing
