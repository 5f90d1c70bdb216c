#pragma once

#include <QList>
#include <QSettings>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/qt/settings.h"
#include "platform/qt/qt_serial_port.h"

class QWidget;

namespace corvid {

// The serial line the window opens and closes and the drive service talks through.
class PortLine {
  public:
    virtual ~PortLine() = default;
    virtual SerialPort& port() = 0;
    // Closes any open port, then opens and configures `name` at `baudRate`.
    virtual PortOpenResult open(const QString& name, std::int32_t baudRate) = 0;
    virtual void close() = 0;
    // True once the open port has failed for good (an adapter pulled out).
    virtual bool lost() { return false; }
};

class QtPortLine final : public PortLine {
  public:
    SerialPort& port() override { return serial; }
    PortOpenResult open(const QString& name, std::int32_t baudRate) override {
        return serial.open(name, baudRate);
    }
    void close() override { serial.close(); }
    bool lost() override { return serial.isOpen() && serial.lost(); }

  private:
    QtSerialPort serial;
};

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
    PortLine* line = nullptr;
    ImageChooser* chooser = nullptr;
    MessageBoxes* boxes = nullptr;
    std::function<QList<ListedPort>()> listPorts = availablePorts;
    std::function<std::unique_ptr<QSettings>()> openSettings = openUserSettings;
    QString defaultComName = defaultPortName();
    // Serve this port instead of the saved one; it is then the port saved at close.
    std::optional<QString> portOverride;
    bool saveSettings = true;
};

}  // namespace corvid
