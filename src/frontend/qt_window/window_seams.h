#pragma once

#include <QList>
#include <QSettings>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/cli/options.h"
#include "core/protocol/serial_device.h"
#include "core/session/serving_session.h"
#include "frontend/presenter/window_presenter.h"
#include "platform/qt/arrival_source.h"
#include "platform/qt/qt_serial_port.h"
#include "platform/qt/settings.h"

class QDialog;
class QMenu;
class QPoint;
class QWidget;

namespace corvid {

// The window's title, and its message boxes'.
inline const QString kApplicationTitle =
    QString::fromUtf8(kWindowTitle.data(), static_cast<qsizetype>(kWindowTitle.size()));

// Asks the operator for an image file. Empty when the operator cancels.
class ImageChooser {
  public:
    virtual ~ImageChooser() = default;
    // An image to mount.
    virtual std::optional<QString> chooseImage(QWidget* parent, const QString& fileName) = 0;
    // Where to make a new image.
    virtual std::optional<QString> chooseNewImage(QWidget* parent) = 0;
};

// The file dialogs: "Disk Image Files" (*.dsk) or "All Files", the filter last confirmed
// preselected for whichever drive asks next, opening in the folder of the file last chosen.
class FileDialogChooser final : public ImageChooser {
  public:
    std::optional<QString> chooseImage(QWidget* parent, const QString& fileName) override;
    // A save dialog for *.dsk; it does not ask to replace a file, since none is replaced.
    std::optional<QString> chooseNewImage(QWidget* parent) override;

    static const QString& diskImageFilter();
    static const QString& allFilesFilter();
    // The folder the next dialog opens in: empty until a file has been chosen.
    const QString& lastFolder() const { return folder; }

  private:
    void remember(const QString& chosen);

    QString lastFilter = diskImageFilter();
    QString folder;
};

// Shows a context menu and returns once it has closed (and its choice has run).
void execMenu(QMenu& menu, const QPoint& globalPos);
// Shows a dialog modally and returns once it has closed.
void execDialog(QDialog& dialog);

// The window's modal message boxes.
class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    // The error report: error icon, one OK button, the application's title.
    virtual void showError(QWidget* parent, const QString& text) = 0;
    // The one port error message.
    virtual void showPortError(QWidget* parent, const QString& text) = 0;
    // A question with Yes and No; true for Yes.
    virtual bool askYesNo(QWidget* parent, const QString& question) = 0;
};

class QtMessageBoxes final : public MessageBoxes {
  public:
    void showError(QWidget* parent, const QString& text) override;
    void showPortError(QWidget* parent, const QString& text) override;
    bool askYesNo(QWidget* parent, const QString& question) override;
};

// Everything the window reaches outside itself. The pointers must outlive the window.
struct WindowServices {
    // The port the session serves.
    SerialDevice* device = nullptr;
    // The same port when it can announce arrivals to the event loop; null in tests, which
    // tick by hand.
    ArrivalSource* arrivals = nullptr;
    ImageChooser* chooser = nullptr;
    MessageBoxes* boxes = nullptr;
    std::function<QList<ListedPort>()> listPorts = availablePorts;
    std::function<std::unique_ptr<QSettings>()> openSettings = openUserSettings;
    QString defaultComName = defaultPortName();
    ServingSession::Clock clock = [] {
        return std::chrono::steady_clock::now().time_since_epoch();
    };
    // The run's choices: the command line's (the port, the rate and the drives held for this
    // run only, and how the session serves) or the demo's.
    const ServerOptions* run = nullptr;
    std::function<void(QMenu& menu, const QPoint& globalPos)> popupMenu = execMenu;
    // The window's own dialogs (the history); tests answer them without showing them.
    std::function<void(QDialog& dialog)> runDialog = execDialog;
};

}  // namespace corvid
