#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/display/drive_display.h"
#include "core/session/serving_session.h"
#include "core/session/session_events.h"
#include "frontend/qt_window/cursor_blink.h"
#include "frontend/qt_window/window_seams.h"
#include "platform/qt/qt_session_loop.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Ui {
class TMainForm;
}

namespace corvid {

class GaugeWidget;
class LampWidget;

inline const QString kApplicationTitle = QStringLiteral("Corvid Serial Drive Server");

// The main window: the port and baud-rate choice and the four drive panels over one serving
// session. It hands every event over to the session and draws what the session reports; the
// activity model drives its controls through DriveDisplay.
class TMainForm final : public QWidget, public DriveDisplay, public SessionEvents {
    Q_OBJECT
  public:
    // Builds the window and runs start-up (FormCreate): settings, port list, first port open,
    // then the session starts serving.
    explicit TMainForm(const WindowServices& services, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Start-up: runs once, from the constructor.
    void FormCreate();
    // Shutdown: images and port closed, then the settings written. Runs once.
    void FormClose();
    // Holds the client area at its fixed size.
    void FormResize();
    // Which list the operator changed; start-up changes neither.
    enum class ChangedList : std::uint8_t { None, Ports, Rates };
    // Closes the port and opens the chosen one at the chosen rate.
    void ComPortsChange(ChangedList changed = ChangedList::None);
    // One pass of the request poller.
    void Timer1Timer();
    void btnLoadClick(QObject* sender);
    void btnUnloadClick(QObject* sender);
    // Lists the ports that open now; the saved one, if listed, is selected.
    void GetAvailableComPorts();
    void UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus, std::int32_t trackNum,
                          std::int32_t trackLen);

    // Mounts an image into drive 0-3 as Load does after the dialog, with the same error
    // report. True when mounted.
    bool mountImage(int drive, const QString& path);

    ServingSession& session() { return serving; }
    const QString& comName() const { return currentComName; }
    // The event loop's side of the session: its wake timer and the port's arrivals.
    QtSessionLoop& sessionLoop() { return loop; }
    const CursorBlinkLimit& cursorBlinkLimit() const { return *cursorBlink; }
    // The fixed client size: what a 512 x 575 window leaves inside its frame on Windows.
    static QSize clientSize() { return {496, 536}; }

    // DriveDisplay
    void setTrackText(int drive, std::string_view text) override;
    void setGauge(int drive, std::int32_t maximum, std::int32_t progress, int percent) override;
    void setTrackCaption(int drive, std::string_view caption) override;
    void setLamp(Lamp lamp, LampColour colour) override;

    // SessionEvents
    void showPortError(std::string_view message) override;
    void portChanged(const PortStatus& status) override;
    void driveMounted(std::int32_t drive, const std::filesystem::path& path) override;
    void driveUnmounted(std::int32_t drive) override;
    void driveProtectionChanged(std::int32_t drive, bool on) override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void applyLooks();
    void connectHandlers();
    bool readStartupSettings();
    int driveOf(QObject* sender, const std::array<QPushButton*, 4>& buttons) const;
    void showDrive(std::int32_t drive);

    std::unique_ptr<Ui::TMainForm> ui;
    WindowServices services;
    ServingSession serving;
    QtSessionLoop loop;
    QString currentComName;
    // What the settings held at start-up: written back for what the command line overrode.
    QString storedComName;
    std::int32_t storedBaudIndex = 0;
    // The command line's port or rate is in force until the operator picks one.
    bool portOverridden = false;
    bool baudOverridden = false;
    bool startingUp = false;
    bool closed = false;

    std::array<QPushButton*, 4> btnLoad{};
    std::array<QPushButton*, 4> btnUnload{};
    std::array<QLineEdit*, 4> txtFile{};
    std::array<QLineEdit*, 4> txtTrack{};
    std::array<GaugeWidget*, 4> trkGraph{};
    std::array<QLabel*, 4> trackLabel{};
    std::array<LampWidget*, kLampCount> lamps{};
    std::unique_ptr<CursorBlinkLimit> cursorBlink;
};

// The combo box entry that the shown text names exactly, or -1: typed text that matches no
// entry is no selection.
int selectedEntry(const QComboBox& list);

}  // namespace corvid
