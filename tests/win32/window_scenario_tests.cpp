// The operator scenarios through the Win32 window's seams: its buttons by WM_COMMAND, its drive
// menu, WM_DROPFILES, its settings store, its message boxes and dialogs.

#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <map>
#include <memory>

#include "frontend/win32/main_window.h"
#include "frontend/win32/win32_dialogs.h"
#include "platform/win32/win32_text.h"
#include "scripted_device.h"
#include "temp_image.h"
#include "window_scenarios.h"

namespace corvid::win32 {
namespace {

using testing::Scenario;
using testing::ScenarioRecord;
using testing::ScenarioStart;
using testing::ScenarioWindow;

// Reads at most 1023 characters of a control's text into a zeroed buffer and converts them to
// UTF-8; longer text is cut.
std::string textIn(HWND control) {
    wchar_t buffer[1024] = {};
    ::GetWindowTextW(control, buffer, 1024);
    return toUtf8(buffer);
}

// An in-memory settings store. Reading an absent name gives a default StoredSetting. Every write
// stores the value as Text and returns an empty string.
class ScenarioStore final : public SettingsStore {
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

// Answers the window's open and new-image pickers from the scenario record. An absent answer
// becomes nullopt, and a path is converted through its wide form to UTF-8.
class ScenarioChooser final : public ImageChooser {
  public:
    explicit ScenarioChooser(ScenarioRecord& said) : said(said) {}
    std::optional<std::string> chooseImage(WindowHandle, std::string_view,
                                           std::string_view) override {
        return shown(said.answerOpen());
    }
    std::optional<std::string> chooseNewImage(WindowHandle, std::string_view) override {
        return shown(said.answerNewImage());
    }

  private:
    static std::optional<std::string> shown(const std::optional<std::filesystem::path>& answer) {
        if (!answer) {
            return std::nullopt;
        }
        return toUtf8(answer->wstring());
    }
    ScenarioRecord& said;
};

// Errors are recorded in the scenario record, port errors are dropped, and yes/no questions are
// answered by the record.
class ScenarioBoxes final : public MessageBoxes {
  public:
    explicit ScenarioBoxes(ScenarioRecord& said) : said(said) {}
    void showError(WindowHandle, std::string_view text) override { said.errors.emplace_back(text); }
    void showPortError(WindowHandle, std::string_view) override {}
    bool askYesNo(WindowHandle, std::string_view question) override {
        return said.answerQuestion(question);
    }

  private:
    ScenarioRecord& said;
};

// An HDROP as the shell hands it over; the window frees it.
HDROP dropOf(const std::wstring& file, POINT at) {
    // The size covers the header, then the path's characters and two terminating nulls, because a
    // DROPFILES list ends with an empty string. GHND zero-fills the memory, so those nulls need no
    // writing.
    const std::size_t bytes = sizeof(DROPFILES) + (file.size() + 2) * sizeof(wchar_t);
    const HGLOBAL memory = ::GlobalAlloc(GHND, bytes);
    auto* drop = static_cast<DROPFILES*>(::GlobalLock(memory));
    // The file list starts right after the header. fWide marks the names as UTF-16, and fNC FALSE
    // makes pt a client-area point.
    drop->pFiles = sizeof(DROPFILES);
    drop->pt = at;
    drop->fNC = FALSE;
    drop->fWide = TRUE;
    // copy writes no terminator; the zero-filled allocation supplies both nulls.
    file.copy(reinterpret_cast<wchar_t*>(drop + 1), file.size());
    ::GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

// The id of a menu item by its text, searching submenus too; 0 when there is none.
UINT itemId(HMENU menu, const std::wstring& text) {
    // The search is depth-first, so a submenu is searched before later items, and the first match
    // wins. An item that opens a submenu is never compared itself.
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
        wchar_t shown[128] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), shown, 128, MF_BYPOSITION);
        if (const HMENU sub = ::GetSubMenu(menu, i); sub != nullptr) {
            if (const UINT found = itemId(sub, text); found != 0) {
                return found;
            }
        } else if (text == shown) {
            return ::GetMenuItemID(menu, i);
        }
    }
    return 0;
}

class Win32ScenarioWindow final : public ScenarioWindow {
  public:
    // Points the window services at this fixture's device, store, chooser, boxes and port list
    // before any form exists; start() adds the run options later.
    Win32ScenarioWindow() {
        services.serial = &device;
        services.listPorts = [this] { return listed; };
        services.settings = &settings;
        services.chooser = &chooser;
        services.boxes = &boxes;
        // The real dialog, answered through its controls as the operator would.
        services.runDialog = [this](WindowHandle dialog) { answerHistory(dialog); };
    }
    // Destroys the form explicitly before the device, settings and services it was given go away.
    ~Win32ScenarioWindow() override { form.reset(); }

    void store(std::string_view name, const StoredSetting& value) override {
        settings.values[std::string(name)] = value;
    }
    StoredSetting stored(std::string_view name) override { return settings.read(name); }
    // Each name is listed with an empty second field, replacing the default single COM1 entry.
    void listPorts(std::vector<std::string> names) override {
        listed.clear();
        for (std::string& name : names) {
            listed.push_back({std::move(name), {}});
        }
    }

    // Closes and destroys any earlier form first. services.run must point at the new options
    // before the form is constructed.
    void start(const ScenarioStart& given) override {
        close();
        form.reset();
        run = testing::runOf(given);
        services.run = &run;
        form = std::make_unique<TMainForm>(services, ::GetModuleHandleW(nullptr));
        std::string failure;
        ASSERT_TRUE(form->create(failure)) << failure;
    }
    void close() override {
        if (form) {
            form->FormClose();
        }
    }

    void clickLoad(std::int32_t drive) override { click(ControlRole::Load, drive); }
    void clickUnload(std::int32_t drive) override { click(ControlRole::Unload, drive); }
    // The menu is built fresh, the item is found by the text the presenter gives the action, and
    // its state is read before the menu is destroyed. The assertion comes after DestroyMenu, so
    // the menu is freed even when the item is missing. Grayed items are not invoked.
    void chooseFromMenu(std::int32_t drive, DriveAction action) override {
        const HMENU menu = form->makeDriveMenu(drive);
        const UINT id = itemId(menu, toUtf16(textOf(drive, action)));
        const UINT state = ::GetMenuState(menu, id, MF_BYCOMMAND);
        ::DestroyMenu(menu);
        ASSERT_NE(id, 0u);
        if ((state & MF_GRAYED) == 0) {
            form->driveMenuCommand(drive, static_cast<int>(id));
        }
    }
    DriveMenuItem menuItem(std::int32_t drive, DriveAction action) override {
        const HMENU menu = form->makeDriveMenu(drive);
        const UINT id = itemId(menu, toUtf16(textOf(drive, action)));
        const UINT state = ::GetMenuState(menu, id, MF_BYCOMMAND);
        ::DestroyMenu(menu);
        EXPECT_NE(id, 0u);
        // The item counts as enabled when it is not grayed, and as checked when MF_CHECKED is set.
        return {action, {}, (state & MF_GRAYED) == 0, (state & MF_CHECKED) != 0};
    }
    void dropFile(std::int32_t drive, const std::filesystem::path& path) override {
        RECT field{};
        ::GetWindowRect(form->control(ControlRole::ImagePath, drive), &field);
        // The drop lands at the centre of the drive's path field. The point is converted to client
        // coordinates to match fNC FALSE.
        POINT centre{(field.left + field.right) / 2, (field.top + field.bottom) / 2};
        ::ScreenToClient(form->handle(), &centre);
        ::SendMessageW(form->handle(), WM_DROPFILES,
                       reinterpret_cast<WPARAM>(dropOf(path.wstring(), centre)), 0);
    }

    std::string pathField(std::int32_t drive) override {
        return textIn(form->control(ControlRole::ImagePath, drive));
    }
    bool loadEnabled(std::int32_t drive) override {
        return ::IsWindowEnabled(form->control(ControlRole::Load, drive)) != FALSE;
    }
    std::string portBox() override { return textIn(form->control(ControlRole::ComPorts)); }
    std::string portState() override { return textIn(form->portStatusLine()); }
    // Returns the index of the selected baud rate, or CB_ERR (-1) when nothing is selected.
    int baudEntry() override {
        return static_cast<int>(
            ::SendMessageW(form->control(ControlRole::BaudRates), CB_GETCURSEL, 0, 0));
    }
    // The window's outer top-left corner, in screen coordinates.
    std::pair<std::int32_t, std::int32_t> topLeft() override {
        RECT outer{};
        ::GetWindowRect(form->handle(), &outer);
        return {outer.left, outer.top};
    }
    ServingSession& session() override { return form->session(); }
    testing::ScriptedPort& controllerLine() override { return line; }

  private:
    // Keeps what the dialog shows, then selects the answer's row and presses Revert, or
    // presses Close.
    void answerHistory(HWND dialog) {
        // Records the title, heading, button texts and every list row before the scenario chooses
        // an answer.
        HistoryDialog shown;
        shown.title = textIn(dialog);
        shown.heading = textIn(::GetDlgItem(dialog, kCheckpointHeadingId));
        shown.revertText = textIn(::GetDlgItem(dialog, IDOK));
        shown.closeText = textIn(::GetDlgItem(dialog, IDCANCEL));
        shown.checkpointText = textIn(::GetDlgItem(dialog, kCheckpointNowId));
        const HWND list = ::GetDlgItem(dialog, kCheckpointListId);
        const auto rows = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < rows; ++i) {
            // The string is sized from LB_GETTEXTLEN. std::wstring keeps room for a terminator
            // past its size, so the null that LB_GETTEXT writes fits.
            std::wstring row(static_cast<std::size_t>(::SendMessageW(list, LB_GETTEXTLEN, i, 0)),
                             L'\0');
            ::SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(row.data()));
            shown.rows.push_back(toUtf8(row));
        }
        // Checked before any row is selected.
        EXPECT_EQ(::IsWindowEnabled(::GetDlgItem(dialog, IDOK)), FALSE)
            << "Revert waits for a selection";
        const HistoryChoice answer = said.answerHistory(shown);
        // Any answer other than Revert presses Checkpoint Now or Close and leaves the list
        // untouched.
        if (answer.action != HistoryChoice::Action::Revert) {
            const int pressed =
                answer.action == HistoryChoice::Action::CheckpointNow ? kCheckpointNowId : IDCANCEL;
            ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(pressed, BN_CLICKED),
                           reinterpret_cast<LPARAM>(::GetDlgItem(dialog, pressed)));
            return;
        }
        ::SendMessageW(list, LB_SETCURSEL, answer.row, 0);
        ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(kCheckpointListId, LBN_SELCHANGE),
                       reinterpret_cast<LPARAM>(list));
        const HWND revert = ::GetDlgItem(dialog, IDOK);
        ASSERT_NE(::IsWindowEnabled(revert), FALSE);
        ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                       reinterpret_cast<LPARAM>(revert));
    }

    // A button clicked as the system reports it, when it can be clicked.
    void click(ControlRole role, std::int32_t drive) {
        // A button the operator could not press is skipped without error, so scenarios can try
        // clicks that have no effect.
        const HWND button = form->control(role, drive);
        if (::IsWindowEnabled(button) == FALSE) {
            return;
        }
        ::SendMessageW(form->handle(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(button), BN_CLICKED),
                       reinterpret_cast<LPARAM>(button));
    }
    // Looks for the action's text among the menu's items, then among its new-image items. It
    // returns an empty string when neither has it, which leaves the menu lookup at 0.
    std::string textOf(std::int32_t drive, DriveAction action) {
        const DriveMenu menu = form->presenter().driveMenu(drive);
        for (const DriveMenuItem& item : menu.items) {
            if (item.action == action) {
                return std::string(item.text);
            }
        }
        for (const DriveMenuItem& item : menu.newImage) {
            if (item.action == action) {
                return std::string(item.text);
            }
        }
        return {};
    }

    testing::FakeClock clock;
    testing::ScriptedPort line{clock};
    testing::ScriptedDevice device{line};
    ScenarioStore settings;
    ScenarioChooser chooser{said};
    ScenarioBoxes boxes{said};
    // One port is listed until a scenario calls listPorts.
    std::vector<ListedComPort> listed{{"COM1", ""}};
    ServerOptions run;
    WindowServices services;
    std::unique_ptr<TMainForm> form;
};

// Each scenario from windowScenarios() runs as its own test, named by scenarioName.
class Win32WindowScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(Win32WindowScenarios, Hold) {
    // Each scenario gets a fresh scratch directory and a fresh window, so no settings or files
    // carry over between scenarios.
    testing::TempDir scratch;
    Win32ScenarioWindow window;
    GetParam().run(window, scratch.path());
}

INSTANTIATE_TEST_SUITE_P(Table, Win32WindowScenarios,
                         ::testing::ValuesIn(testing::windowScenarios()), testing::scenarioName);

}  // namespace
}  // namespace corvid::win32
