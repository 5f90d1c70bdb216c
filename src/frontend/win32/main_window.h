#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/display/drive_display.h"
#include "core/session/serving_session.h"
#include "core/session/session_events.h"
#include "frontend/win32/gdi_objects.h"
#include "frontend/win32/win32_services.h"
#include "frontend/win32/win32_session_loop.h"
#include "frontend/win32/window_layout.h"

namespace corvid::win32 {

// The main window: the port and baud-rate choice and the four drive panels. It hands every
// event to the serving session and draws what the session reports.
class TMainForm final : public DriveDisplay, public SessionEvents {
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
    void GetAvailableComPorts();
    void UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus, std::int32_t trackNum,
                          std::int32_t trackLen);
    // Mounts as Load does after the dialog, with the same error report. True when mounted.
    bool mountImage(int drive, const std::filesystem::path& path);

    // A control of the window by its role and drive, for the handlers and for tests.
    HWND control(ControlRole role, int drive = kNoDrive) const;

    // DriveDisplay
    void setTrackText(int drive, std::string_view text) override;
    void setGauge(int drive, std::int32_t maximum, std::int32_t progress, int percent) override;
    void setTrackCaption(int drive, std::string_view caption) override;
    void setLamp(Lamp lamp, LampColour colour) override;

    const ServingSession& session() const { return serving; }

    // SessionEvents
    void showPortError(std::string_view message) override;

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

    void createControls();
    void makeFonts();
    void applyLayout();
    void fitLabel(int index);
    bool readStartupSettings();
    SIZE fixedOuterSize() const;
    POINT windowTopLeft() const;
    int driveOf(HWND sender, ControlRole role) const;
    const ControlSpec* specOf(HWND control) const;
    void refuseSetting(std::string_view name);
    void error(std::string_view text);

    WindowServices services;
    HINSTANCE instance = nullptr;
    HWND window = nullptr;
    std::array<HWND, kControlCount> controls{};
    std::array<HWND, kLampCount> lamps{};
    std::array<Font, 4> fonts{};
    Brush black{::CreateSolidBrush(RGB(0, 0, 0))};
    int dpi = kBaseDpi;
    ServingSession serving;
    SessionLoop loop;
    std::string comName;
    // What start-up read, saved again in place of a choice the command line overrode.
    std::string storedComName;
    std::int32_t storedBaudIndex = 0;
    bool portOverridden = false;
    bool baudOverridden = false;
    bool startingUp = false;
    bool closed = false;
    // A list whose text the operator typed; the change counts once the typing is confirmed.
    bool portsTyped = false;
    bool baudTyped = false;
};

// The ordinary program: the window until it closes. Returns the exit code.
int runWindow(const WindowServices& services, HINSTANCE instance, int showCommand);

}  // namespace corvid::win32
