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
#include "frontend/presenter/window_presenter.h"
#include "frontend/qt_window/cursor_blink.h"
#include "frontend/qt_window/window_seams.h"
#include "platform/qt/qt_session_loop.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

namespace Ui {
class TMainForm;
}

namespace corvid {

class GaugeWidget;
class LampWidget;

// The main window: the port and baud-rate choice and the four drive panels. It draws what
// the window presenter says and forwards the operator's events to it; the activity model
// drives its lamps and gauges through DriveDisplay.
class TMainForm final : public QWidget, public DriveDisplay, public WindowView {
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
    using ChangedList = WindowPresenter::ChangedList;
    // Closes the port and opens the chosen one at the chosen rate.
    void ComPortsChange(ChangedList changed = ChangedList::None);
    // One pass of the request poller.
    void Timer1Timer();
    void btnLoadClick(QObject* sender);
    void btnUnloadClick(QObject* sender);
    void UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus, std::int32_t trackNum,
                          std::int32_t trackLen);

    // Mounts an image into drive 0-3 as Load does after the dialog, with the same error
    // report. True when mounted.
    bool mountImage(int drive, const QString& path, bool writeProtect = false);
    // The drive whose panel holds this point of the window, or -1.
    int driveAt(const QPoint& point) const;
    // The drive's menu as the presenter describes it.
    std::unique_ptr<QMenu> makeDriveMenu(int drive);
    // The port's state in one line, as the footer and the port box's tooltip show it.
    QString portStateText() const;

    WindowPresenter& presenter() { return shown; }
    ServingSession& session() { return shown.session(); }
    QString comName() const { return QString::fromStdString(shown.comName()); }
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

    // WindowView
    void showPorts(const std::vector<PortEntry>& ports) override;
    void showPortChoice(int entry, std::string_view text) override;
    std::string portText() const override;
    void showBaudChoice(int entry) override;
    int baudEntry() const override;
    void placeAt(std::int32_t left, std::int32_t top) override;
    std::pair<std::int32_t, std::int32_t> place() const override;
    void showDrive(std::int32_t drive, const DriveShown& shown) override;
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

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void applyLooks();
    void connectHandlers();
    int driveOf(QObject* sender, const std::array<QPushButton*, 4>& buttons) const;

    std::unique_ptr<Ui::TMainForm> ui;
    WindowServices services;
    QtSettingsStore store;
    WindowPresenter shown;
    QtSessionLoop loop;
    bool closed = false;

    std::array<QPushButton*, 4> btnLoad{};
    std::array<QPushButton*, 4> btnUnload{};
    std::array<QLineEdit*, 4> txtFile{};
    std::array<QLineEdit*, 4> txtTrack{};
    std::array<GaugeWidget*, 4> trkGraph{};
    std::array<QLabel*, 4> trackLabel{};
    std::array<LampWidget*, kLampCount> lamps{};
    std::array<QWidget*, 4> panels{};
    QLabel* portFooter = nullptr;
    std::unique_ptr<CursorBlinkLimit> cursorBlink;
};

// The combo box entry that the shown text names exactly, or -1: typed text that matches no
// entry is no selection.
int selectedEntry(const QComboBox& list);

}  // namespace corvid
