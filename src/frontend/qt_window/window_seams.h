#pragma once

#include <QList>
#include <QSettings>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/serial/serial_device.h"
#include "core/session/serving_session.h"
#include "platform/qt/qt_serial_port.h"
#include "platform/qt/settings.h"

class QWidget;

namespace corvid {

// Asks the operator for an image file. Empty when the operator cancels.
class ImageChooser {
  public:
    virtual ~ImageChooser() = default;
    virtual std::optional<QString> chooseImage(QWidget* parent, const QString& fileName) = 0;
};

// The file-open dialog: "Disk Image Files" (*.dsk) or "All Files", the filter last confirmed
// preselected for whichever drive asks next.
class FileDialogChooser final : public ImageChooser {
  public:
    std::optional<QString> chooseImage(QWidget* parent, const QString& fileName) override;

    static const QString& diskImageFilter();
    static const QString& allFilesFilter();

  private:
    QString lastFilter = diskImageFilter();
};

// The window's modal message boxes.
class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    // The error report: error icon, one OK button, the application's title.
    virtual void showError(QWidget* parent, const QString& text) = 0;
    // The one port error message.
    virtual void showPortError(QWidget* parent, const QString& text) = 0;
};

class QtMessageBoxes final : public MessageBoxes {
  public:
    void showError(QWidget* parent, const QString& text) override;
    void showPortError(QWidget* parent, const QString& text) override;
};

// Everything the window reaches outside itself. The pointers must outlive the window.
struct WindowServices {
    // The port the session serves.
    SerialDevice* device = nullptr;
    // The same port when it can announce arrivals to the event loop; null in tests, which
    // tick by hand.
    QtSerialPort* arrivals = nullptr;
    ImageChooser* chooser = nullptr;
    MessageBoxes* boxes = nullptr;
    std::function<QList<ListedPort>()> listPorts = availablePorts;
    std::function<std::unique_ptr<QSettings>()> openSettings = openUserSettings;
    QString defaultComName = defaultPortName();
    ServingSession::Clock clock = [] {
        return std::chrono::steady_clock::now().time_since_epoch();
    };
    // Serve this port instead of the saved one, for this run: the saved one is written back
    // at close unless the operator picks a port in the window.
    std::optional<QString> portOverride;
    // Open at this rate instead of the saved choice, for this run, until the operator picks a
    // rate in the window.
    std::optional<std::int32_t> baudOverride;
    SessionOptions session;
    bool saveSettings = true;
};

}  // namespace corvid
