/*
 * Tests the main window with its real Win32 controls while the settings store, port list, file
 * chooser, message boxes and serial device are recording fakes wired into WindowServices by the
 * fixture. Each test builds the window through start() and drives it in one of two ways: by
 * calling its handlers directly, or by sending the messages a user's action would produce. Results
 * are checked through control text, lamp colours, pixels printed into bitmaps, the settings
 * written and the device's open log. Work the window posts to itself runs only when
 * runPostedMessages pumps it, which lets a test tell what happens within a tick from what happens
 * afterwards. Helpers build temporary image files, shell drop handles and a loopback TCP listener.
 */
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <shlobj.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/protocol/packet.h"
#include "frontend/win32/main_window.h"
#include "frontend/win32/painted_controls.h"
#include "platform/win32/win32_line.h"
#include "platform/win32/win32_text.h"
#include "scripted_device.h"
#include "system_facts.h"

// The real window, driven through its seams: settings, port list, dialog and message boxes
// are fakes; the controls are the system's.

namespace corvid::win32 {
namespace {

// Runs what the window has posted itself, as its message loop would next.
void runPostedMessages(HWND window) {
    // Filtering by `window` takes messages for it and its children and leaves other windows'
    // messages queued. The loop ends only when none remain, so messages posted while dispatching
    // run too.
    MSG message{};
    while (::PeekMessageW(&message, window, 0, 0, PM_REMOVE)) {
        ::DispatchMessageW(&message);
    }
}

// In-memory settings. A missing name reads as a default StoredSetting. A non-empty `failWrites`
// makes every write fail with that text and record nothing; otherwise each write is appended to
// `written` in call order and stored as Text.
class MapStore final : public SettingsStore {
  public:
    StoredSetting read(std::string_view name) override {
        const auto found = stored.find(std::string(name));
        return found == stored.end() ? StoredSetting{} : found->second;
    }
    std::string write(std::string_view name, std::string_view text) override {
        if (!failWrites.empty()) {
            return failWrites;
        }
        written.emplace_back(name, text);
        stored[std::string(name)] = {StoredSetting::Kind::Text, std::string(text)};
        return {};
    }
    // Seeds a value without touching `written`, so `written` holds only what the window itself
    // wrote.
    void set(const std::string& name, const std::string& text) {
        stored[name] = {StoredSetting::Kind::Text, text};
    }

    // Tests put a non-Text kind here directly to play a setting of another type.
    std::map<std::string, StoredSetting> stored;
    std::vector<std::pair<std::string, std::string>> written;
    std::string failWrites;
};

// Records every text the window would show. askYesNo answers with `answerYes`, which is true
// unless a test changes it.
class RecordingBoxes final : public MessageBoxes {
  public:
    void showError(WindowHandle, std::string_view text) override { errors.emplace_back(text); }
    void showPortError(WindowHandle, std::string_view text) override {
        portErrors.emplace_back(text);
    }
    bool askYesNo(WindowHandle, std::string_view question) override {
        questions.emplace_back(question);
        return answerYes;
    }
    std::vector<std::string> errors;
    std::vector<std::string> questions;
    bool answerYes = true;
    std::vector<std::string> portErrors;
};

// Returns the queued answer on each call; an empty optional plays a cancelled dialog. Each call
// also records the folder the dialog would start in, and chooseImage records the file name it was
// offered.
class ScriptedChooser final : public ImageChooser {
  public:
    std::optional<std::string> chooseImage(WindowHandle, std::string_view fileName,
                                           std::string_view folder) override {
        askedWith.emplace_back(fileName);
        foldersAsked.emplace_back(folder);
        return next;
    }
    std::optional<std::string> chooseNewImage(WindowHandle, std::string_view folder) override {
        foldersAsked.emplace_back(folder);
        return nextNew;
    }
    std::optional<std::string> next;
    std::optional<std::string> nextNew;
    std::vector<std::string> askedWith;
    std::vector<std::string> foldersAsked;
};

// Reads at most 511 characters plus the terminator, converted to UTF-8.
std::string textOf(HWND control) {
    wchar_t buffer[512] = {};
    ::GetWindowTextW(control, buffer, 512);
    return toUtf8(buffer);
}

// An image file of a given size in a scratch folder, removed afterwards.
class TempImage {
  public:
    // The name carries the process id and a per-process counter, so several images in one test, or
    // tests in parallel processes, never share a file. put writes a single byte, and resize_file
    // then sets the exact size, filling with zeros.
    explicit TempImage(std::uintmax_t bytes) {
        wchar_t folder[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, folder);
        path = std::filesystem::path(folder) /
               (L"corvid-window-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(++count) + L".dsk");
        std::ofstream(path, std::ios::binary).put('\0');
        std::filesystem::resize_file(path, bytes);
    }
    // Errors are ignored, e.g. when deletable() has already removed the file.
    ~TempImage() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    std::string utf8() const { return toUtf8(path.wstring()); }
    // False while some program holds the file open without sharing deletion.
    bool deletable() const { return ::DeleteFileW(path.c_str()) != 0; }

    std::filesystem::path path;

  private:
    static inline int count = 0;
};

// The id of a menu item by its text, searching submenus too; 0 when there is none.
UINT menuItem(HMENU menu, const std::wstring& text) {
    // An item that opens a submenu is searched recursively and never matched itself. The first
    // match in menu order wins. If the count call fails it returns -1, and the loop does not run.
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
        wchar_t shown[128] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), shown, 128, MF_BYPOSITION);
        if (const HMENU sub = ::GetSubMenu(menu, i); sub != nullptr) {
            if (const UINT found = menuItem(sub, text); found != 0) {
                return found;
            }
        } else if (text == shown) {
            return ::GetMenuItemID(menu, i);
        }
    }
    return 0;
}

// A drive's context menu, destroyed when it goes.
class DriveMenu {
  public:
    // Builds the menu the window would pop up for `drive` and owns it until destruction.
    DriveMenu(TMainForm& form, int drive) : menu(form.makeDriveMenu(drive)) {}
    ~DriveMenu() { ::DestroyMenu(menu); }
    UINT item(const std::wstring& text) const { return menuItem(menu, text); }
    // Looks up by command id; callers test the result against MF_GRAYED or MF_CHECKED.
    UINT state(const std::wstring& text) const {
        return ::GetMenuState(menu, item(text), MF_BYCOMMAND);
    }
    HMENU menu;
};

// What a window shows, printed into a bitmap of our own: the screen under Xvfb is not read.
class Printed {
  public:
    // The bitmap is the size of the client area and compatible with the screen. WM_PRINTCLIENT
    // asks the window to paint its client area into that bitmap, which GetPixel then reads.
    explicit Printed(HWND window) {
        RECT client{};
        ::GetClientRect(window, &client);
        const HDC screen = ::GetDC(nullptr);
        dc = ::CreateCompatibleDC(screen);
        bitmap = ::CreateCompatibleBitmap(screen, client.right, client.bottom);
        ::ReleaseDC(nullptr, screen);
        previous = ::SelectObject(dc, bitmap);
        ::SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    }
    // The earlier object is selected back first, because GDI does not delete a bitmap that is
    // still selected into a DC.
    ~Printed() {
        ::SelectObject(dc, previous);
        ::DeleteObject(bitmap);
        ::DeleteDC(dc);
    }
    COLORREF at(int x, int y) const { return ::GetPixel(dc, x, y); }

  private:
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
};

// The child's screen rectangle, halved with integer division and mapped into `window`'s client
// coordinates. For example, left 10 and right 21 give x 15 before mapping.
POINT centreOf(HWND window, HWND child) {
    RECT r{};
    ::GetWindowRect(child, &r);
    POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ::ScreenToClient(window, &centre);
    return centre;
}

// An HDROP as the shell hands it over: one file, dropped at a point of the window's client
// area. The window frees it (DragFinish).
HDROP makeDrop(const std::wstring& file, POINT at) {
    // The header is followed by the path and two terminators: one ends the name and one ends the
    // list. For example, a 10-character path takes sizeof(DROPFILES) + 12 × 2 bytes. GHND
    // zero-fills, and copy writes only the path's characters, so both terminators are already in
    // place.
    const std::size_t bytes = sizeof(DROPFILES) + (file.size() + 2) * sizeof(wchar_t);
    const HGLOBAL memory = ::GlobalAlloc(GHND, bytes);
    auto* drop = static_cast<DROPFILES*>(::GlobalLock(memory));
    // pFiles is the offset of the file list from the start of the header, i.e. it starts right
    // after the header.
    drop->pFiles = sizeof(DROPFILES);
    drop->pt = at;
    drop->fNC = FALSE;
    drop->fWide = TRUE;
    file.copy(reinterpret_cast<wchar_t*>(drop + 1), file.size());
    ::GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

// Members are built in declaration order, and each of clock, line and device is passed to the next
// by reference, so that order must be kept. `services` points into the fixture, so `form`,
// declared last, is destroyed first.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Windows's own words for a port that is not there.
        device.failure.reason = "The system cannot find the file specified";
        device.failure.notFound = false;
        services.serial = &device;
        services.run = &run;
        // Counts each listing so tests can tell when the window lists ports. It returns `ports` as
        // it stands at that moment, so pushing to it changes the next listing.
        services.listPorts = [this] {
            ++listings;
            return ports;
        };
        services.settings = &store;
        services.chooser = &chooser;
        services.boxes = &boxes;
    }

    // A failed create is recorded as a test failure, but the form is still returned, so the test
    // carries on.
    TMainForm& start() {
        form = std::make_unique<TMainForm>(services, ::GetModuleHandleW(nullptr));
        std::string failure;
        EXPECT_TRUE(form->create(failure)) << failure;
        return *form;
    }

    // Controls not tied to a drive use the kNoDrive default.
    HWND control(ControlRole role, int drive = kNoDrive) const {
        return form->control(role, drive);
    }
    // The outer window's top-left corner in screen coordinates, which the window writes as
    // FormLeft and FormTop.
    POINT topLeft() const {
        RECT outer{};
        ::GetWindowRect(form->handle(), &outer);
        return {outer.left, outer.top};
    }

    testing::FakeClock clock;
    testing::ScriptedPort line{clock};
    testing::ScriptedDevice device{line};
    MapStore store;
    RecordingBoxes boxes;
    ScriptedChooser chooser;
    // Three listed ports; only COM3 has a description.
    std::vector<ListedComPort> ports{{"COM1", ""}, {"COM3", "USB serial"}, {"COM10", ""}};
    int listings = 0;
    // The command line's choices for the run start() starts.
    ServerOptions run;
    WindowServices services;
    std::unique_ptr<TMainForm> form;
};

// Each row starts from a fresh store and an empty open log, so opens.back() is that row's open.
// The window is destroyed at the end of each row, so the next start() builds a new one. The
// default place is 200,200 and the default rate 403200.
TEST_F(WindowTest, StartUpTakesTheStoredSettingsOrTheirDefaults) {
    struct Row {
        std::map<std::string, std::string> stored;
        std::string opened;
        std::string portShown;
        std::string baudShown;
        POINT place;
        const char* why;
    };
    // Row three: BaudIndex 9 falls outside the rate list, so the box shows "" while the port still
    // opens at 403200. Row five: the port list holds "COM3", so "com3" selects nothing, yet the
    // name is passed on unchanged.
    const std::vector<Row> rows = {
        {{}, "COM1@403200", "COM1", "403.2K", {200, 200}, "first run: every default"},
        {{{"ComName", "COM3"}, {"BaudIndex", "2"}, {"FormTop", "40"}, {"FormLeft", "-20"}},
         "COM3@230400",
         "COM3",
         "230.4K",
         {-20, 40},
         "stored values, a negative left kept"},
        {{{"BaudIndex", "9"}},
         "COM1@403200",
         "COM1",
         "",
         {200, 200},
         "an index outside the list selects nothing and runs at 403200"},
        {{{"FormTop", "abc"}, {"FormLeft", ""}},
         "COM1@403200",
         "COM1",
         "403.2K",
         {200, 200},
         "text that is no number gives the default"},
        {{{"ComName", "com3"}},
         "com3@403200",
         "com3",
         "403.2K",
         {200, 200},
         "a name in other letter case selects nothing, yet is shown and opened"},
        {{{"ComName", "COM40"}},
         "COM40@403200",
         "COM40",
         "403.2K",
         {200, 200},
         "a port beyond the list is still opened"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        device.opens.clear();
        store = MapStore{};
        for (const auto& [name, text] : row.stored) {
            store.set(name, text);
        }
        start();
        ASSERT_FALSE(device.opens.empty());
        EXPECT_EQ(device.opens.back().name + "@" + std::to_string(device.opens.back().baudRate),
                  row.opened);
        EXPECT_EQ(textOf(control(ControlRole::ComPorts)), row.portShown);
        EXPECT_EQ(textOf(control(ControlRole::BaudRates)), row.baudShown);
        EXPECT_EQ(topLeft().x, row.place.x);
        EXPECT_EQ(topLeft().y, row.place.y);
        EXPECT_TRUE(boxes.errors.empty());
        form.reset();
    }
}

// A setting of another kind stops start-up at that setting: one error box names it, and nothing
// after it happens (no listing, no open, no drives).
TEST_F(WindowTest, ASettingOfAnotherTypeIsReportedAndStartUpGoesNoFurther) {
    TempImage image(300000);
    store.set("Drive1", image.utf8());
    store.stored["BaudIndex"] = {StoredSetting::Kind::OtherType, ""};
    start();
    EXPECT_EQ(boxes.errors, (std::vector<std::string>{"Invalid data type for 'BaudIndex'"}));
    EXPECT_EQ(listings, 0) << "no port list";
    EXPECT_TRUE(device.opens.empty()) << "no port";
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 1)), "") << "no remembered drives";
    // A tick after the halted start-up reports no port error, since no port was ever tried.
    form->Timer1Timer();
    EXPECT_TRUE(boxes.portErrors.empty());
    // Drive1 was never read, so closing must leave its stored value alone.
    form->FormClose();
    EXPECT_EQ(store.read("Drive1").text, image.utf8())
        << "drives never read at start-up are not forgotten at close";
}

// Both rows store FormTop 40. If FormTop is the wrong kind, neither coordinate is read and the
// window stays at 490,186. If FormLeft is the wrong kind, the top read before it gives y 40 and x
// stays at 490.
TEST_F(WindowTest, AWrongTypedPositionLeavesTheWindowWhereItWasLaidOut) {
    struct Row {
        const char* wrong;
        POINT place;
        const char* why;
    };
    const Row rows[] = {
        {"FormTop", {490, 186}, "no position read: the laid-out place"},
        {"FormLeft", {490, 40}, "the top read before it stays, the left as laid out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        store = MapStore{};
        store.set("FormTop", "40");
        store.stored[row.wrong] = {StoredSetting::Kind::OtherType, ""};
        start();
        EXPECT_EQ(topLeft().x, row.place.x);
        EXPECT_EQ(topLeft().y, row.place.y);
        form.reset();
    }
}

TEST_F(WindowTest, APortThatFailsAtStartUpIsSilentLaterItIsReportedOnceAtTheNextTick) {
    // Opens of COM3 fail from the start, so the start-up attempt fails.
    device.failing = {"COM3"};
    store.set("ComName", "COM3");
    start();
    EXPECT_EQ(textOf(control(ControlRole::ComPorts)), "") << "the failed port is no selection";
    form->Timer1Timer();
    // Even after the tick and the pump, a failure at start-up produces no box.
    runPostedMessages(form->handle());
    EXPECT_TRUE(boxes.portErrors.empty()) << "start-up failures are silent";

    // The operator picks another rate: the same port is tried again at it.
    ::SendMessageW(control(ControlRole::BaudRates), CB_SETCURSEL, 7, 0);
    // CB_SETCURSEL sends no notification, so the handler is called directly. In this list index 7
    // gives 9600.
    form->ComPortsChange();
    EXPECT_EQ(device.opens.back(), (testing::ScriptedDevice::Open{"COM3", 9600}));
    form->Timer1Timer();
    // Two ticks after a failed reopen still show no box: the box waits for the posted message and
    // is shown only once.
    form->Timer1Timer();
    EXPECT_TRUE(boxes.portErrors.empty()) << "no box inside a tick";
    runPostedMessages(form->handle());
    EXPECT_EQ(boxes.portErrors,
              (std::vector<std::string>{"COM Port error. Baud rate may not be supported."}));
}

TEST_F(WindowTest, ClosingClosesImagesAndPortThenWritesTheSettingsAndTheDrives) {
    TempImage image(300000);
    start();
    // The third argument mounts drive 2 protected, which is why Drive2Protected is written as "1".
    ASSERT_TRUE(form->mountImage(2, image.path, true));
    ::SendMessageW(control(ControlRole::BaudRates), CB_SETCURSEL, 3, 0);
    // CB_SETCURSEL sends no CBN_SELCHANGE, so the port is not reopened; only the BaudIndex written
    // at close sees the new index 3.
    const POINT place = topLeft();
    // The close box's way: WM_CLOSE shuts down and destroys the window.
    ::SendMessageW(form->handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(form->handle(), nullptr);
    EXPECT_FALSE(device.isOpen());
    EXPECT_TRUE(image.deletable()) << "the image is closed before the settings are written";
    // The order is port, rate, position, then each drive 0 to 3 with its path and its protection
    // flag; an empty drive writes "" and "0".
    EXPECT_EQ(store.written, (std::vector<std::pair<std::string, std::string>>{
                                 {"ComName", "COM1"},
                                 {"BaudIndex", "3"},
                                 {"FormTop", std::to_string(place.y)},
                                 {"FormLeft", std::to_string(place.x)},
                                 {"Drive0", ""},
                                 {"Drive0Protected", "0"},
                                 {"Drive1", ""},
                                 {"Drive1Protected", "0"},
                                 {"Drive2", image.utf8()},
                                 {"Drive2Protected", "1"},
                                 {"Drive3", ""},
                                 {"Drive3Protected", "0"}}));
}

TEST_F(WindowTest, TheCloseBoxWaitsForAWriteInProgressThenCloses) {
    // Four blocks of 4384 bytes. The request asks drive 0 to write block 2, so after the tick the
    // session waits for the data.
    TempImage image(4 * 4384);
    start();
    ASSERT_TRUE(form->mountImage(0, image.path));
    line.arrive(encodeTrackRequest(TrackCommand::Write, {0, 2, 4384}).bytes);
    form->Timer1Timer();
    ASSERT_TRUE(form->session().exchangeInProgress());

    ::SendMessageW(form->handle(), WM_CLOSE, 0, 0);
    EXPECT_NE(form->handle(), nullptr) << "the write is answered first";
    EXPECT_TRUE(device.isOpen());
    EXPECT_TRUE(form->session().drives().isLoaded(0));

    // The data block is 4384 bytes of 0x3C followed by its two checksum bytes.
    std::vector<std::uint8_t> block(4384, 0x3C);
    const std::array<std::uint8_t, 2> sum = blockChecksumBytes(block);
    block.insert(block.end(), sum.begin(), sum.end());
    line.arrive(block);
    // The block completes the exchange, and the reply is the WSTA packet.
    form->session().portReadable();
    const CommandPacket written = CommandPacket::make("WSTA", 0, 0);
    EXPECT_EQ(line.writes().back(),
              std::vector<std::uint8_t>(written.bytes.begin(), written.bytes.end()));
    // The held-back close runs from a posted message, so it happens only when the queue is pumped.
    runPostedMessages(form->handle());
    EXPECT_EQ(form->handle(), nullptr) << "then the window closes";
    EXPECT_FALSE(device.isOpen());
    EXPECT_TRUE(image.deletable()) << "and its images with it";
}

TEST_F(WindowTest, ClosingWithNoRateSelectedKeepsTheStoredIndexAndReportsAFailedWrite) {
    // Index 9 selects no rate, which is what lets the second close leave the stored value alone.
    store.set("BaudIndex", "9");
    start();
    store.failWrites =
        "Cannot save the settings in \"HKEY_CURRENT_USER\\Software\\Tarnwell\\Corvid_Server\". "
        "Access is denied";
    // A failed write shows the store's own text as the error, unchanged.
    form->FormClose();
    EXPECT_EQ(boxes.errors, (std::vector<std::string>{store.failWrites}));
    // The first window is destroyed before start() builds the second.
    form = nullptr;

    store.failWrites.clear();
    start();
    form->FormClose();
    for (const auto& [name, text] : store.written) {
        EXPECT_NE(name, "BaudIndex") << "no rate selected: the stored 9 stays";
    }
    EXPECT_EQ(store.read("BaudIndex").text, "9");
}

TEST_F(WindowTest, LoadingAndUnloadingADrive) {
    TempImage image(199999);
    start();
    const HWND load = control(ControlRole::Load, 1);
    const HWND unload = control(ControlRole::Unload, 1);

    chooser.next.reset();
    // With an empty optional the chooser plays Cancel; the dialog was offered an empty file name.
    form->btnLoadClick(load);
    EXPECT_EQ(chooser.askedWith, (std::vector<std::string>{""})) << "the dialog opens empty";
    EXPECT_TRUE(::IsWindowEnabled(load)) << "cancelled: nothing changes";

    chooser.next = image.utf8();
    form->btnLoadClick(load);
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 1)), image.utf8());
    EXPECT_FALSE(::IsWindowEnabled(load));
    EXPECT_TRUE(::IsWindowEnabled(unload));

    // A short block: the caption becomes "Block", the number and both lamps show.
    form->UpdateIndicators(1, 255, 7, 256);
    EXPECT_EQ(textOf(control(ControlRole::TrackNumber, 1)), " 7");
    EXPECT_EQ(textOf(control(ControlRole::TrackCaption, 1)), "Block");
    EXPECT_EQ(lampColour(control(ControlRole::EnableLamp, 1)), RGB(255, 0, 0));
    EXPECT_EQ(lampColour(control(ControlRole::HeadLamp, 1)), RGB(255, 0, 0));
    EXPECT_EQ(gaugePercent(control(ControlRole::TrackGauge, 1)), 1) << "7 of 399";

    // Unloading clears the path, the number, the lamps and the gauge, but the caption keeps
    // "Block".
    form->btnUnloadClick(unload);
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 1)), "");
    EXPECT_EQ(textOf(control(ControlRole::TrackNumber, 1)), "");
    EXPECT_EQ(textOf(control(ControlRole::TrackCaption, 1)), "Block") << "stays for the run";
    EXPECT_EQ(lampColour(control(ControlRole::EnableLamp, 1)), RGB(128, 128, 128));
    EXPECT_EQ(lampColour(control(ControlRole::HeadLamp, 1)), RGB(128, 128, 128));
    EXPECT_EQ(gaugePercent(control(ControlRole::TrackGauge, 1)), 0);
    EXPECT_TRUE(::IsWindowEnabled(load));
    EXPECT_FALSE(::IsWindowEnabled(unload));
    EXPECT_TRUE(image.deletable()) << "unloading closes the image";
}

TEST_F(WindowTest, AnImageThatCannotBeOpenedIsReportedAndTheDriveStaysEmpty) {
    start();
    chooser.next = "Z:\\no\\such\\folder\\image.dsk";
    form->btnLoadClick(control(ControlRole::Load, 2));
    ASSERT_EQ(boxes.errors.size(), 1u);
    // rfind(..., 0) == 0 checks the prefix only; the system's reason follows it and differs from
    // machine to machine.
    EXPECT_EQ(boxes.errors[0].rfind("Cannot open file \"Z:\\no\\such\\folder\\image.dsk\". ", 0),
              0u)
        << boxes.errors[0];
    EXPECT_TRUE(::IsWindowEnabled(control(ControlRole::Load, 2)));
    EXPECT_FALSE(::IsWindowEnabled(control(ControlRole::Unload, 2)));
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 2)), "");
}

// The first dialog is given "" and the second the folder of the image just loaded.
TEST_F(WindowTest, TheOpenDialogStartsInTheFolderUsedLast) {
    TempImage image(300000);
    start();
    chooser.next = image.utf8();
    form->btnLoadClick(control(ControlRole::Load, 0));
    form->btnLoadClick(control(ControlRole::Load, 3));
    ASSERT_EQ(chooser.foldersAsked.size(), 2u);
    EXPECT_EQ(chooser.foldersAsked[0], "") << "the system's choice at first";
    EXPECT_EQ(chooser.foldersAsked[1], toUtf8(image.path.parent_path().wstring()));
}

TEST_F(WindowTest, WriteProtectionIsToggledFromTheDriveMenuAndMarkedInThePathField) {
    TempImage image(300000);
    start();
    {
        // On an empty drive the Write-protect item is greyed, while the new-image items are still
        // offered.
        const DriveMenu empty(*form, 0);
        EXPECT_TRUE(empty.state(L"Write-protect") & MF_GRAYED) << "nothing to protect";
        EXPECT_NE(empty.item(L"Minidisk (35 \u00D7 2192)"), 0u);
    }
    ASSERT_TRUE(form->mountImage(0, image.path));
    const HWND path = control(ControlRole::ImagePath, 0);
    EXPECT_EQ(textOf(path), image.utf8());

    // The temporary menu is destroyed at the end of the statement; only the command id is kept for
    // driveMenuCommand.
    const UINT protect = DriveMenu(*form, 0).item(L"Write-protect");
    form->driveMenuCommand(0, static_cast<int>(protect));
    EXPECT_EQ(textOf(path), "[protected] " + image.utf8());
    EXPECT_TRUE(DriveMenu(*form, 0).state(L"Write-protect") & MF_CHECKED);

    form->driveMenuCommand(0, static_cast<int>(protect));
    EXPECT_EQ(textOf(path), image.utf8());
    EXPECT_FALSE(DriveMenu(*form, 0).state(L"Write-protect") & MF_CHECKED);

    // After unload and remount the protection is gone: it does not carry over to a new mount.
    form->unloadDrive(0);
    ASSERT_TRUE(form->mountImage(0, image.path));
    EXPECT_EQ(textOf(path), image.utf8()) << "a new mount starts unprotected";
}

TEST_F(WindowTest, AnImageThatCanOnlyBeReadMountsProtectedAndStaysSo) {
    TempImage image(300000);
    // Sets the read-only attribute. The test is skipped where that fails or this user can still
    // write the file.
    const testing::ReadOnlyFile readOnly(image.path);
    if (!readOnly.applied || testing::canWriteReadOnly(image.path)) {
        GTEST_SKIP() << "this user can write a read-only file here: " << readOnly.why;
    }
    start();
    ASSERT_TRUE(form->mountImage(1, image.path));
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 1)), "[protected] " + image.utf8());
    // A file that can only be read cannot be unprotected, so the item is greyed.
    EXPECT_TRUE(DriveMenu(*form, 1).state(L"Write-protect") & MF_GRAYED);
}

TEST_F(WindowTest, NewImageCreatesABlankImageAndMountsItButNeverOverAFile) {
    const auto folder = testing::makeScratchFolder("corvid-new-image");
    const auto made = folder / "blank.dsk";
    start();
    // The chooser returns this same path for every New image, including the second one below.
    chooser.nextNew = toUtf8(made.wstring());
    const UINT minidisk = DriveMenu(*form, 3).item(L"Minidisk (35 \u00D7 2192)");
    // The Minidisk item creates a zero-filled file of 35 × 2192 bytes and mounts it on drive 3.
    form->driveMenuCommand(3, static_cast<int>(minidisk));
    EXPECT_TRUE(boxes.errors.empty()) << boxes.errors.front();
    EXPECT_EQ(std::filesystem::file_size(made), 35u * 2192u);
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 3)), toUtf8(made.wstring()));
    form->unloadDrive(3);

    // Written to since: a second New image with the same name must leave it alone.
    std::ofstream(made, std::ios::binary | std::ios::in).put('X');
    // The chosen file exists, so the new image is refused: one error naming the file, the file
    // unchanged and drive 2 left empty.
    EXPECT_FALSE(form->newImage(2, "8in"));
    ASSERT_EQ(boxes.errors.size(), 1u);
    EXPECT_NE(boxes.errors[0].find("blank.dsk"), std::string::npos) << boxes.errors[0];
    EXPECT_EQ(std::filesystem::file_size(made), 35u * 2192u);
    EXPECT_EQ(std::ifstream(made, std::ios::binary).get(), 'X');
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 2)), "");

    chooser.nextNew.reset();
    // A cancelled chooser returns false without adding an error.
    EXPECT_FALSE(form->newImage(2, "8in")) << "cancelled";
    EXPECT_EQ(boxes.errors.size(), 1u);
    std::filesystem::remove_all(folder);
}

TEST_F(WindowTest, RememberedDrivesComeBackWithOneMessageForThoseThatCannotOpen) {
    TempImage kept(300000);
    TempImage given(199999);
    // Drive0 is stored protected, Drives 1 and 2 point at files that do not exist, and Drive3 is
    // overridden by the command line for this run.
    store.set("Drive0", kept.utf8());
    store.set("Drive0Protected", "1");
    store.set("Drive1", "Z:\\gone\\one.dsk");
    store.set("Drive2", "Z:\\gone\\two.dsk");
    store.set("Drive3", kept.utf8());
    run.drives = {{3, given.utf8()}};
    start();
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 0)), "[protected] " + kept.utf8());
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 3)), given.utf8())
        << "the command line's image wins for this run";
    // Both missing images are named in one combined error.
    ASSERT_EQ(boxes.errors.size(), 1u) << "one message for all that failed";
    EXPECT_NE(boxes.errors[0].find("one.dsk"), std::string::npos) << boxes.errors[0];
    EXPECT_NE(boxes.errors[0].find("two.dsk"), std::string::npos) << boxes.errors[0];

    // On close the stored paths come back as they were read, not as this run mounted them.
    form->FormClose();
    EXPECT_EQ(store.read("Drive0").text, kept.utf8());
    EXPECT_EQ(store.read("Drive0Protected").text, "1");
    EXPECT_EQ(store.read("Drive1").text, "Z:\\gone\\one.dsk")
        << "an image that did not open is kept: its disk may not be plugged in yet";
    EXPECT_EQ(store.read("Drive3").text, kept.utf8())
        << "the command line's image was for that run only";
}

TEST_F(WindowTest, AFileDroppedOnADrivePanelIsMountedThereReplacingItsImage) {
    TempImage first(300000);
    TempImage second(199999);
    start();
    const HWND window = form->handle();
    ::SendMessageW(window, WM_DROPFILES,
                   reinterpret_cast<WPARAM>(makeDrop(
                       first.path.wstring(), centreOf(window, control(ControlRole::Title, 1)))),
                   0);
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 1)), first.utf8());

    ::SendMessageW(
        window, WM_DROPFILES,
        reinterpret_cast<WPARAM>(
            makeDrop(second.path.wstring(), centreOf(window, control(ControlRole::ImagePath, 1)))),
        0);
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 1)), second.utf8());
    ASSERT_EQ(boxes.questions.size(), 1u) << "a drive that holds an image asks first";
    EXPECT_TRUE(first.deletable()) << "the replaced image is closed";

    ::SendMessageW(window, WM_DROPFILES,
                   reinterpret_cast<WPARAM>(makeDrop(first.path.wstring(), {250, 20})), 0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NE(textOf(control(ControlRole::ImagePath, k)), first.utf8())
            << "a drop beside the panels mounts nothing; drive " << k;
    }
    EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(WindowTest, ThePortStateShowsInTheFooterAndTheTooltip) {
    // Asks the port tooltip for the text of the tool identified by the main window and the port
    // box's handle, reading up to 256 characters.
    const auto tip = [this] {
        wchar_t text[256] = {};
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof(tool);
        tool.hwnd = form->handle();
        tool.uId = reinterpret_cast<UINT_PTR>(control(ControlRole::ComPorts));
        tool.lpszText = text;
        ::SendMessageW(form->portToolTip(), TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&tool));
        return toUtf8(text);
    };
    start();
    EXPECT_EQ(textOf(form->portStatusLine()), "COM1 open at 403200 baud");
    EXPECT_EQ(tip(), "COM1 open at 403200 baud");

    // After the pull-out the next tick finds the port lost, and the footer says so.
    device.pullOut();
    form->Timer1Timer();
    EXPECT_EQ(textOf(form->portStatusLine()), "COM1 lost, waiting for it to return")
        << "a port that failed for good is tried again once a second";

    device.failing = {"COM1"};
    ::SendMessageW(control(ControlRole::BaudRates), CB_SETCURSEL, 7, 0);
    form->ComPortsChange();
    EXPECT_EQ(tip(), "Cannot use COM1: The system cannot find the file specified");

    device.failing.clear();
    // Index 7 is still selected, so with the failure cleared the port reopens at 9600.
    form->ComPortsChange();
    EXPECT_EQ(textOf(form->portStatusLine()), "COM1 open at 9600 baud") << "back";
}

TEST_F(WindowTest, ATypedPortNameIsOpenedAndTheListIsRebuiltWhenItDropsDown) {
    start();
    const HWND box = control(ControlRole::ComPorts);
    ::SetWindowTextW(box, L"\\\\.\\COM12");
    ::SendMessageW(form->handle(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(box), CBN_EDITCHANGE),
                   reinterpret_cast<LPARAM>(box));
    ::SendMessageW(form->handle(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(box), CBN_KILLFOCUS),
                   reinterpret_cast<LPARAM>(box));
    EXPECT_EQ(device.opens.back(), (testing::ScriptedDevice::Open{"\\\\.\\COM12", 403200}));

    const int before = listings;
    ports.push_back({"COM7", ""});
    ::SendMessageW(form->handle(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(box), CBN_DROPDOWN),
                   reinterpret_cast<LPARAM>(box));
    EXPECT_EQ(listings, before + 1);
    EXPECT_EQ(::SendMessageW(box, CB_GETCOUNT, 0, 0), 5) << "the port in use stays listed";
    EXPECT_EQ(textOf(box), "\\\\.\\COM12") << "what the box shows stays";
    EXPECT_TRUE(device.isOpen()) << "refreshing the list leaves the port open";
}

// A loopback listener through Winsock, playing a network serial bridge.
class LoopbackBridge {
  public:
    // Binding to port 0 lets the system pick a free port, and getsockname reads it back. If
    // startup, bind, listen or getsockname fails, `port` stays 0 and ok() is false.
    LoopbackBridge() {
        WSADATA data{};
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    // Closes the connection before the listener, and calls WSACleanup only if WSAStartup
    // succeeded, pairing them one to one.
    ~LoopbackBridge() {
        for (const SOCKET s : {connection, listener}) {
            if (s != INVALID_SOCKET) {
                ::closesocket(s);
            }
        }
        if (started) {
            ::WSACleanup();
        }
    }
    LoopbackBridge(const LoopbackBridge&) = delete;
    LoopbackBridge& operator=(const LoopbackBridge&) = delete;

    bool ok() const { return started && port != 0; }
    std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port); }
    // Blocks until a client connects. It is called after the window has opened the address, so the
    // connection is already waiting in the listen backlog of 1.
    bool accept() {
        connection = ::accept(listener, nullptr, nullptr);
        return connection != INVALID_SOCKET;
    }
    // True only if a single send call took every byte.
    bool send(std::span<const std::uint8_t> bytes) const {
        return ::send(connection, reinterpret_cast<const char*>(bytes.data()),
                      static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
    }
    // What has arrived within 20 ms, appended to `into`.
    void receive(std::vector<std::uint8_t>& into) const {
        // Waits up to 20 ms, then takes at most 64 bytes. A recv result of 0 or -1 appends
        // nothing, because of max(n, 0).
        WSAPOLLFD ready{connection, POLLRDNORM, 0};
        if (::WSAPoll(&ready, 1, 20) <= 0) {
            return;
        }
        std::array<char, 64> buffer{};
        const int n = ::recv(connection, buffer.data(), static_cast<int>(buffer.size()), 0);
        into.insert(into.end(), buffer.begin(), buffer.begin() + std::max(n, 0));
    }

  private:
    bool started = false;
    SOCKET listener = INVALID_SOCKET;
    SOCKET connection = INVALID_SOCKET;
    std::uint16_t port = 0;
};

// The port box takes a network bridge's address as typed text, serves through it with the
// real line (Winsock) and remembers it like a port name.
TEST_F(WindowTest, ATypedNetworkAddressOpensServesAndIsRemembered) {
    LoopbackBridge bridge;
    ASSERT_TRUE(bridge.ok()) << "no loopback port through Winsock";
    const std::string typed = bridge.address();
    // A real Win32Line replaces the scripted device before start(), so this test talks through
    // Winsock. This local `line` hides the fixture's member of the same name.
    Win32Line line;
    services.serial = &line;
    start();
    const HWND box = control(ControlRole::ComPorts);
    ::SetWindowTextW(box, toUtf16(typed).c_str());
    ::SendMessageW(form->handle(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(box), CBN_EDITCHANGE),
                   reinterpret_cast<LPARAM>(box));
    ::SendMessageW(form->handle(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(box), CBN_KILLFOCUS),
                   reinterpret_cast<LPARAM>(box));
    ASSERT_TRUE(line.isOpen()) << textOf(form->portStatusLine());
    EXPECT_EQ(textOf(form->portStatusLine()), typed + " open at 403200 baud");
    ASSERT_TRUE(bridge.accept());

    const CommandPacket stat = CommandPacket::make("STAT", 0, 0);
    ASSERT_TRUE(bridge.send(stat.bytes));
    std::vector<std::uint8_t> reply;
    const DWORD began = ::GetTickCount();
    // Ticks the window and polls the socket until the reply is as long as the STAT packet or 4 s
    // have passed. GetTickCount differences are unsigned, so they stay correct across wrap-around.
    while (reply.size() < stat.bytes.size() && ::GetTickCount() - began < 4000) {
        form->Timer1Timer();
        bridge.receive(reply);
    }
    // The expected reply is the same STAT packet's bytes.
    EXPECT_EQ(reply, std::vector<std::uint8_t>(stat.bytes.begin(), stat.bytes.end()))
        << "the window answers through the connection";

    ::SendMessageW(form->handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(line.isOpen());
    ASSERT_TRUE(store.stored.count("ComName"));
    // Closing writes the typed address as ComName.
    EXPECT_EQ(store.stored["ComName"].text, typed) << "remembered like a port name";
}

TEST_F(WindowTest, LampGaugeAndPathFramePixelsDuringAServedRead) {
    // 77 blocks of 4384 bytes. Track 50 is read, and the tick sends 4384 bytes plus two checksum
    // bytes.
    TempImage image(77 * 4384);
    start();
    ::ShowWindow(form->handle(), SW_SHOWNOACTIVATE);
    ASSERT_TRUE(form->mountImage(0, image.path));
    const CommandPacket read = encodeTrackRequest(TrackCommand::Read, {0, 50, 4384});
    line.arrive(read.bytes);
    form->Timer1Timer();
    EXPECT_EQ(line.sent().size(), 4384u + 2u) << "the track block went out";

    const HWND lamp = control(ControlRole::EnableLamp, 0);
    const COLORREF lit = lampColour(lamp);
    EXPECT_NE(lit, RGB(128, 128, 128)) << "the lamp shows the drive in use";
    RECT box{};
    ::GetClientRect(lamp, &box);
    // The lamp's printed centre must be the colour lampColour reports.
    EXPECT_EQ(Printed(lamp).at(box.right / 2, box.bottom / 2), lit) << "the lamp's centre";

    const HWND gauge = control(ControlRole::TrackGauge, 0);
    ::GetClientRect(gauge, &box);
    const Printed bar(gauge);
    // Track 50 of 77 is about 65 %, so a quarter of the width is inside the green bar and nine
    // tenths lies beyond it, in white.
    EXPECT_EQ(bar.at(box.right / 4, box.bottom / 2), RGB(0, 255, 0)) << "track 50 of 77";
    EXPECT_EQ(bar.at(box.right * 9 / 10, box.bottom / 2), RGB(255, 255, 255));

    // The path field's frame is drawn in grey and white, not lost on the black window.
    RECT field{};
    ::GetWindowRect(control(ControlRole::ImagePath, 0), &field);
    POINT corner{field.left, field.top};
    ::ScreenToClient(form->handle(), &corner);
    const Printed whole(form->handle());
    // These read the two columns just left of the field's left edge, five rows below its top.
    EXPECT_EQ(whole.at(corner.x - 2, corner.y + 5), RGB(128, 128, 128)) << "outer left line";
    EXPECT_EQ(whole.at(corner.x - 1, corner.y + 5), RGB(96, 96, 96)) << "inner left line";
    // Drive 0's number box reaches into the path field's box; its window must not hide the
    // frame's top line.
    const POINT number = centreOf(form->handle(), control(ControlRole::TrackNumber, 0));
    // Two rows above the field's top, at the number box's x, the hit must be the main window
    // itself, i.e. no visible child covers the frame there.
    const HWND onTop = ::ChildWindowFromPointEx(form->handle(), {number.x, corner.y - 2},
                                                CWP_SKIPINVISIBLE | CWP_SKIPTRANSPARENT);
    EXPECT_EQ(onTop, form->handle()) << "the frame's top line under the number is the window's";
}

// The first row of a control with any pixel other than black, in the window's client
// coordinates; -1 when it shows nothing.
int firstInkRow(HWND window, HWND child) {
    // Rows are scanned top to bottom within the child's client area. The first non-black pixel's
    // row is mapped into `window`'s client coordinates; x 0 serves only to fill the point.
    RECT box{};
    ::GetClientRect(child, &box);
    const Printed printed(child);
    for (int y = 0; y < box.bottom; ++y) {
        for (int x = 0; x < box.right; ++x) {
            if (printed.at(x, y) != RGB(0, 0, 0)) {
                POINT at{0, y};
                ::MapWindowPoints(child, window, &at, 1);
                return at.y;
            }
        }
    }
    return -1;
}

TEST_F(WindowTest, TheTrackNumberSharesItsCaptionsTopLine) {
    TempImage image(77 * 4384);
    start();
    ASSERT_TRUE(form->mountImage(0, image.path));
    ASSERT_TRUE(form->mountImage(2, image.path));
    // Both drives show track 76, so caption and number both have ink to compare.
    form->UpdateIndicators(0, 0, 76, 4384);
    form->UpdateIndicators(2, 0, 76, 4384);
    for (int k : {0, 2}) {
        const int caption = firstInkRow(form->handle(), control(ControlRole::TrackCaption, k));
        const int number = firstInkRow(form->handle(), control(ControlRole::TrackNumber, k));
        ASSERT_GE(caption, 0) << "drive " << k;
        ASSERT_GE(number, 0) << "drive " << k;
        // A difference of up to one row is accepted.
        EXPECT_LE(std::abs(number - caption), 1)
            << "drive " << k << ": caption ink from row " << caption << ", number from " << number;
    }
}

TEST_F(WindowTest, AResizeComesBackToTheFixedSize) {
    start();
    ::SetWindowPos(form->handle(), nullptr, 0, 0, 800, 300, SWP_NOMOVE | SWP_NOZORDER);
    RECT outer{};
    ::GetWindowRect(form->handle(), &outer);
    const int dpi = static_cast<int>(::GetDpiForWindow(form->handle()));
    EXPECT_EQ(outer.right - outer.left, scaleToDpi(kOuterWidth_px, dpi));
    EXPECT_EQ(outer.bottom - outer.top, scaleToDpi(kOuterHeight_px, dpi));

    // Nothing offers another size: no sizing border to drag, no maximise box.
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(form->handle(), GWL_STYLE));
    EXPECT_EQ(style & WS_THICKFRAME, 0u);
    EXPECT_EQ(style & WS_MAXIMIZEBOX, 0u);
}

TEST_F(WindowTest, TheBaudRateIsChosenFromTheListAndCannotBeTyped) {
    start();
    const HWND rates = control(ControlRole::BaudRates);
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(rates, GWL_STYLE));
    // The low two style bits hold the combo box type, so masking with 0x3 isolates
    // CBS_DROPDOWNLIST.
    EXPECT_EQ(style & 0x3u, static_cast<DWORD>(CBS_DROPDOWNLIST)) << "a list, no text field";
    ::SendMessageW(rates, CB_SETCURSEL, 6, 0);
    ::SendMessageW(form->handle(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(rates), CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(rates));
    // The reopen on CBN_SELCHANGE runs from a posted message, so it is pumped before checking.
    // Index 6 gives 19200.
    runPostedMessages(form->handle());
    EXPECT_EQ(device.opens.back(), (testing::ScriptedDevice::Open{"COM1", 19200}));
}

}  // namespace
}  // namespace corvid::win32
