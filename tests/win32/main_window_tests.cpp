#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_device.h"
#include "frontend/win32/main_window.h"
#include "frontend/win32/painted_controls.h"
#include "frontend/win32/text_utf16.h"

// The real window, driven through its seams: settings, port list, dialog and message boxes
// are fakes; the controls are the system's.

namespace corvid::win32 {
namespace {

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
    void set(const std::string& name, const std::string& text) {
        stored[name] = {StoredSetting::Kind::Text, text};
    }

    std::map<std::string, StoredSetting> stored;
    std::vector<std::pair<std::string, std::string>> written;
    std::string failWrites;
};

class RecordingBoxes final : public MessageBoxes {
  public:
    void showError(WindowHandle, std::string_view text) override { errors.emplace_back(text); }
    void showPortError(WindowHandle, std::string_view text) override {
        portErrors.emplace_back(text);
    }
    std::vector<std::string> errors;
    std::vector<std::string> portErrors;
};

class ScriptedChooser final : public ImageChooser {
  public:
    std::optional<std::string> chooseImage(WindowHandle, std::string_view fileName) override {
        askedWith.emplace_back(fileName);
        return next;
    }
    std::optional<std::string> next;
    std::vector<std::string> askedWith;
};

std::string textOf(HWND control) {
    wchar_t buffer[512] = {};
    ::GetWindowTextW(control, buffer, 512);
    return narrow(buffer);
}

// An image file of a given size in a scratch folder, removed afterwards.
class TempImage {
  public:
    explicit TempImage(std::uintmax_t bytes) {
        wchar_t folder[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, folder);
        path = std::filesystem::path(folder) /
               (L"corvid-window-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(++count) + L".dsk");
        std::ofstream(path, std::ios::binary).put('\0');
        std::filesystem::resize_file(path, bytes);
    }
    ~TempImage() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    std::string utf8() const { return narrow(path.wstring()); }
    // False while some program holds the file open without sharing deletion.
    bool deletable() const { return ::DeleteFileW(path.c_str()) != 0; }

    std::filesystem::path path;

  private:
    static inline int count = 0;
};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        services.serial = &device;
        services.listPorts = [this] {
            ++listings;
            return ports;
        };
        services.settings = &store;
        services.chooser = &chooser;
        services.boxes = &boxes;
    }

    TMainForm& start() {
        form = std::make_unique<TMainForm>(services, ::GetModuleHandleW(nullptr));
        std::string failure;
        EXPECT_TRUE(form->create(failure)) << failure;
        return *form;
    }

    HWND control(ControlRole role, int drive = kNoDrive) const {
        return form->control(role, drive);
    }
    POINT topLeft() const {
        RECT outer{};
        ::GetWindowRect(form->handle(), &outer);
        return {outer.left, outer.top};
    }

    FakeDevice device;
    MapStore store;
    RecordingBoxes boxes;
    ScriptedChooser chooser;
    std::vector<ListedComPort> ports{{"COM1", ""}, {"COM3", "USB serial"}, {"COM10", ""}};
    int listings = 0;
    WindowServices services;
    std::unique_ptr<TMainForm> form;
};

TEST_F(WindowTest, StartUpTakesTheStoredSettingsOrTheirDefaults) {
    struct Row {
        std::map<std::string, std::string> stored;
        std::string opened;
        std::string portShown;
        std::string baudShown;
        POINT place;
        const char* why;
    };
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
         "",
         "403.2K",
         {200, 200},
         "a name in other letter case selects nothing, yet is the one opened"},
        {{{"ComName", "COM40"}},
         "COM40@403200",
         "",
         "403.2K",
         {200, 200},
         "a port beyond the list is still opened"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        device = FakeDevice{};
        store = MapStore{};
        for (const auto& [name, text] : row.stored) {
            store.set(name, text);
        }
        start();
        ASSERT_FALSE(device.opens.empty());
        EXPECT_EQ(device.opens.back(), row.opened);
        EXPECT_EQ(textOf(control(ControlRole::ComPorts)), row.portShown);
        EXPECT_EQ(textOf(control(ControlRole::BaudRates)), row.baudShown);
        EXPECT_EQ(topLeft().x, row.place.x);
        EXPECT_EQ(topLeft().y, row.place.y);
        EXPECT_TRUE(boxes.errors.empty());
        form.reset();
    }
}

TEST_F(WindowTest, ASettingOfAnotherTypeIsReportedAndStartUpGoesNoFurther) {
    store.stored["BaudIndex"] = {StoredSetting::Kind::OtherType, ""};
    start();
    EXPECT_EQ(boxes.errors, (std::vector<std::string>{"Invalid data type for 'BaudIndex'"}));
    EXPECT_EQ(listings, 0) << "no port list";
    EXPECT_TRUE(device.opens.empty()) << "no port";
    form->Timer1Timer();
    EXPECT_TRUE(boxes.portErrors.empty());
}

TEST_F(WindowTest, APortThatFailsAtStartUpIsSilentLaterItIsReportedOnceAtTheNextTick) {
    device.opensSucceed = false;
    store.set("ComName", "COM3");
    start();
    EXPECT_EQ(textOf(control(ControlRole::ComPorts)), "") << "the failed port is no selection";
    form->Timer1Timer();
    EXPECT_TRUE(boxes.portErrors.empty()) << "start-up failures are silent";

    // The operator picks another rate: the same port is tried again at it.
    ::SendMessageW(control(ControlRole::BaudRates), CB_SETCURSEL, 7, 0);
    form->ComPortsChange();
    EXPECT_EQ(device.opens.back(), "COM3@9600");
    form->Timer1Timer();
    form->Timer1Timer();
    EXPECT_EQ(boxes.portErrors,
              (std::vector<std::string>{"COM Port error. Baud rate may not be supported."}));
}

TEST_F(WindowTest, ClosingClosesImagesAndPortThenWritesTheSettings) {
    TempImage image(300000);
    start();
    ASSERT_TRUE(form->mountImage(0, image.path));
    ::SendMessageW(control(ControlRole::BaudRates), CB_SETCURSEL, 3, 0);
    form->FormClose();
    EXPECT_FALSE(device.isOpen());
    EXPECT_TRUE(image.deletable()) << "the image is closed before the settings are written";
    const POINT place = topLeft();
    EXPECT_EQ(store.written, (std::vector<std::pair<std::string, std::string>>{
                                 {"ComName", "COM1"},
                                 {"BaudIndex", "3"},
                                 {"FormTop", std::to_string(place.y)},
                                 {"FormLeft", std::to_string(place.x)}}));
}

TEST_F(WindowTest, ClosingWithNoRateSelectedKeepsTheStoredIndexAndReportsAFailedWrite) {
    store.set("BaudIndex", "9");
    start();
    store.failWrites = "Cannot save the settings in \"HKEY_CURRENT_USER\\Software\\Tarnwell\\Corvid_Server\". Access is denied";
    form->FormClose();
    EXPECT_EQ(boxes.errors,
              (std::vector<std::string>{store.failWrites}));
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
    EXPECT_EQ(boxes.errors[0].rfind("Cannot open file \"Z:\\no\\such\\folder\\image.dsk\". ", 0),
              0u)
        << boxes.errors[0];
    EXPECT_TRUE(::IsWindowEnabled(control(ControlRole::Load, 2)));
    EXPECT_FALSE(::IsWindowEnabled(control(ControlRole::Unload, 2)));
    EXPECT_EQ(textOf(control(ControlRole::ImagePath, 2)), "");
}

TEST_F(WindowTest, AResizeComesBackToTheFixedSize) {
    start();
    ::SetWindowPos(form->handle(), nullptr, 0, 0, 800, 300, SWP_NOMOVE | SWP_NOZORDER);
    RECT outer{};
    ::GetWindowRect(form->handle(), &outer);
    const int dpi = static_cast<int>(::GetDpiForWindow(form->handle()));
    EXPECT_EQ(outer.right - outer.left, scaleToDpi(kOuterWidth_px, dpi));
    EXPECT_EQ(outer.bottom - outer.top, scaleToDpi(kOuterHeight_px, dpi));
}

}  // namespace
}  // namespace corvid::win32
