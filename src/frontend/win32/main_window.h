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
    bool mountImage(int drive, const std::filesystem::path& path, bool protect = false);
    // Empties a drive as its Unload button does.
    void unloadDrive(int drive);

    // The drive's context menu: "Write-protect" (checked while on) and "New image…" with
    // its geometries, besides Load and Unload. The caller destroys it.
    HMENU makeDriveMenu(int drive);
    // Carries out an item of the drive's context menu.
    void driveMenuCommand(int drive, int item);
    // Protection on or off for a loaded drive; the path field shows the mark.
    void setDriveProtected(int drive, bool on);
    // Asks for a file name, creates a blank image of the geometry (never over an existing
    // file) and mounts it in the drive, replacing what it held. True when mounted.
    bool newImage(int drive, std::string_view geometryName);
    // A file dropped at a point of the client area: mounted in the drive whose panel is
    // there, replacing what it held. False when the point is on no panel.
    bool dropImage(POINT client, const std::filesystem::path& path);
    // The drive whose panel holds a point of the client area, or -1.
    int driveAt(POINT client) const;

    // The port's state, shown in the footer and the port box's tooltip.
    void portChanged(const PortStatus& status) override;
    HWND portStatusLine() const { return statusLine; }
    HWND portToolTip() const { return toolTip; }
    // Refills the port list from the system, keeping what the box shows.
    void refreshPortList();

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
    void onContextMenu(HWND clicked, POINT screen);
    void onDropFiles(HDROP drop);
    void paintClient(HDC dc, const RECT& area);

    void createControls();
    void createPortStatus();
    MountResult mountQuietly(int drive, const std::filesystem::path& path, bool protect);
    void showDrivePath(int drive);
    void mountRememberedDrives();
    // What drives 0-3 hold now, as the settings remember it.
    std::vector<RememberedMount> rememberedDrives() const;
    void rememberFolderOf(const std::filesystem::path& path);
    void makeFonts();
    void applyLayout();
    void fitLabel(int index);
    bool readStartupSettings();
    SIZE fixedOuterSize() const;
    POINT windowTopLeft() const;
    int driveOf(HWND sender, ControlRole role) const;
    const ControlPlace* placeOf(HWND control) const;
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
    // Start-up read the remembered drives, so closing writes them back; a start-up cut short
    // by a wrong setting leaves them stored as they were.
    bool drivesRead = false;
    // Drives whose image could only be opened for reading: their protection stays on.
    std::array<bool, kWindowDrives> readOnlyDrives{};
    // Where the file dialogs open: the folder of the image chosen last, for this run.
    std::string lastFolder;
    PortStatus portStatus;
    HWND statusLine = nullptr;
    HWND toolTip = nullptr;
    bool closed = false;
    // A list whose text the operator typed; the change counts once the typing is confirmed.
    bool portsTyped = false;
    bool baudTyped = false;
};

// The ordinary program: the window until it closes. Returns the exit code.
int runWindow(const WindowServices& services, HINSTANCE instance, int showCommand);

}  // namespace corvid::win32
