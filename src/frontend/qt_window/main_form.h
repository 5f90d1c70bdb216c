#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>

#include "core/display/drive_display.h"
#include "frontend/qt_window/window_seams.h"
#include "core/protocol/drive_server.h"
#include "core/protocol/service_events.h"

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

// The main window: the port and baud-rate choice, the four drive panels and the poll timer.
// It owns the drive service and hands every event over to it; the activity model drives its
// controls through DriveDisplay.
class TMainForm final : public QWidget, public DriveDisplay, public ServiceEvents {
    Q_OBJECT
  public:
    // Builds the window and runs start-up (FormCreate): settings, port list, first port open,
    // then the 10 ms poll timer.
    explicit TMainForm(const WindowServices& services, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Start-up: runs once, from the constructor.
    void FormCreate();
    // Shutdown: images and port closed, then the settings written. Runs once.
    void FormClose();
    // Holds the client area at its fixed size.
    void FormResize();
    // Closes the port and opens the chosen one at the chosen rate.
    void ComPortsChange();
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

    DriveServer& server() { return driveServer; }
    const QString& comName() const { return currentComName; }
    QTimer& pollTimer() { return Timer1; }
    // The fixed client size: what a 512 x 575 window leaves inside its frame on Windows.
    static QSize clientSize() { return {496, 536}; }

    // DriveDisplay
    void setTrackText(int drive, std::string_view text) override;
    void setGauge(int drive, std::int32_t maximum, std::int32_t progress, int percent) override;
    void setTrackCaption(int drive, std::string_view caption) override;
    void setLamp(Lamp lamp, LampColour colour) override;

    // ServiceEvents
    void showPortError(std::string_view message) override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void applyLooks();
    void connectHandlers();
    bool readStartupSettings();
    int driveOf(QObject* sender, const std::array<QPushButton*, 4>& buttons) const;

    std::unique_ptr<Ui::TMainForm> ui;
    WindowServices services;
    DriveServer driveServer;
    QTimer Timer1;
    QString currentComName;
    bool startingUp = false;
    bool closed = false;

    std::array<QPushButton*, 4> btnLoad{};
    std::array<QPushButton*, 4> btnUnload{};
    std::array<QLineEdit*, 4> txtFile{};
    std::array<QLineEdit*, 4> txtTrack{};
    std::array<GaugeWidget*, 4> trkGraph{};
    std::array<QLabel*, 4> trackLabel{};
    std::array<LampWidget*, kLampCount> lamps{};
};

// The combo box entry that the shown text names exactly, or -1: typed text that matches no
// entry is no selection.
int selectedEntry(const QComboBox& list);

}  // namespace corvid
