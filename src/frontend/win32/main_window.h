#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/display/drive_display.h"
#include "core/session/serving_session.h"
#include "frontend/presenter/window_presenter.h"
#include "frontend/win32/gdi_objects.h"
#include "frontend/win32/win32_services.h"
#include "frontend/win32/win32_session_loop.h"
#include "frontend/win32/window_layout.h"

namespace corvid::win32 {

// The main window: the port and baud-rate choice and the four drive panels. It draws what the
// window presenter says and forwards the operator's events to it; the activity model drives
// its lamps and gauges through DriveDisplay.
class TMainForm final : public DriveDisplay, public WindowView {
  public:
    TMainForm(const WindowServices& services, HINSTANCE instance);
    ~TMainForm() override;
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // Creates the window and its controls and runs start-up; the window stays hidden until
    // shown. False, with the system's reason, when the window cannot be made.
    bool create(std::string& error);
    HWND handle() const { return window; }

    void FormCreate();
    // Shutdown: images and port closed, then the settings written. Runs once.
    void FormClose();
    // Holds the window at its fixed outer size.
    void FormResize();
    // `changed` is the list the operator changed; none at start-up.
    void ComPortsChange(std::optional<ControlRole> changed = std::nullopt);
    void Timer1Timer();
    void btnLoadClick(HWND sender);
    void btnUnloadClick(HWND sender);
    void UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus, std::int32_t trackNum,
                          std::int32_t trackLen);
    // Mounts as Load does after the dialog, with the same error report. True when mounted.
    bool mountImage(int drive, const std::filesystem::path& path, bool protect = false);
    // Empties a drive as its Unload button does.
    void unloadDrive(int drive);

    // The drive's context menu as the presenter describes it. The caller destroys it.
    HMENU makeDriveMenu(int drive);
    // Carries out an item of the drive's context menu.
    void driveMenuCommand(int drive, int item);
    // A blank image of one of the offered shapes ("8in", "minidisk", "hd8mb"), then mounted.
    bool newImage(int drive, std::string_view geometryName);
    // A file dropped at a point of the client area, for the drive whose panel is there.
    // False when the point is on no panel or the drive did not take it.
    bool dropImage(POINT client, const std::filesystem::path& path);
    // The drive whose panel holds a point of the client area, or -1.
    int driveAt(POINT client) const;

    HWND portStatusLine() const { return statusLine; }
    HWND portToolTip() const { return toolTip; }

    // A control of the window by its role and drive, for the handlers and for tests.
    HWND control(ControlRole role, int drive = kNoDrive) const;

    WindowPresenter& presenter() { return shown; }
    ServingSession& session() { return shown.session(); }

    // DriveDisplay
    void setTrackText(int drive, std::string_view text) override;
    void setGauge(int drive, std::int32_t maximum, std::int32_t progress, int percent) override;
    void setTrackCaption(int drive, std::string_view caption) override;
    void setLamp(Lamp lamp, LampColour colour) override;

    // WindowView
    void showPorts(const std::vector<PortEntry>& ports) override;
    void showPortChoice(int entry, std::string_view text) override;
    std::string portText() const override;
    void showBaudChoice(int entry) override;
    int baudEntry() const override;
    void placeAt(std::int32_t left, std::int32_t top) override;
    std::pair<std::int32_t, std::int32_t> place() const override;
    void showDrive(std::int32_t drive, const DriveShown& state) override;
    void showPortState(std::string_view sentence) override;
    void showError(std::string_view text) override;
    void showPortError(std::string_view text) override;
    void postErrors() override;
    bool askYesNo(std::string_view question) override;
    std::optional<std::filesystem::path> chooseImage(const std::filesystem::path& folder) override;
    std::optional<std::filesystem::path> chooseNewImage(
        const std::filesystem::path& folder) override;
    HistoryChoice chooseCheckpoint(const HistoryDialog& dialog) override;
    void postClose() override;

  private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void onCommand(int id, int code, HWND sender);
    void onListEvent(ControlRole list, int code);
    void onPaint();
    LRESULT onControlColour(HDC dc, HWND control);
    void onDpiChanged(int dpi, const RECT& suggested);
    void onMinMaxInfo(MINMAXINFO& info) const;
    void onClose();
    void onContextMenu(HWND clicked, POINT screen);
    void onDropFiles(HDROP drop);
    void paintClient(HDC dc, const RECT& area);

    void createControls();
    void createPortStatus();
    void makeFonts();
    void applyLayout();
    void fitLabel(int index);
    SIZE fixedOuterSize() const;
    int driveOf(HWND sender, ControlRole role) const;
    const ControlPlace* placeOf(HWND control) const;

    WindowServices services;
    HINSTANCE instance = nullptr;
    HWND window = nullptr;
    std::array<HWND, kControlCount> controls{};
    std::array<HWND, kLampCount> lamps{};
    std::array<Font, 4> fonts{};
    Brush black{::CreateSolidBrush(RGB(0, 0, 0))};
    int dpi = kBaseDpi;
    WindowPresenter shown;
    SessionLoop loop;
    HWND statusLine = nullptr;
    HWND toolTip = nullptr;
    bool closed = false;
    // A list whose text the operator typed; the change counts once the typing is confirmed.
    bool portsTyped = false;
};

// The ordinary program: the window until it closes. Returns the exit code.
int runWindow(const WindowServices& services, HINSTANCE instance, int showCommand);

}  // namespace corvid::win32
