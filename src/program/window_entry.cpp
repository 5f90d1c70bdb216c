#include <QApplication>

#include "frontend/qt_window/main_form.h"
#include "frontend/qt_window/window_seams.h"
#include "program/entry_points.h"

namespace corvid {

int runWindow(int argc, char** argv, const WindowOptions& options) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvid_Server"));
    QApplication::setOrganizationName(QStringLiteral("Tarnwell"));

    QtSerialPort port;
    FileDialogChooser chooser;
    QtMessageBoxes boxes;
    WindowServices services;
    services.device = &port;
    services.arrivals = &port;
    services.chooser = &chooser;
    services.boxes = &boxes;
    services.portOverride = options.port;
    services.baudOverride = options.baudRate;
    services.session = {.syncWrites = options.sync, .lowLatency = options.lowLatency};
    services.saveSettings = options.saveSettings;

    TMainForm MainForm(services);
    for (const auto& [drive, path] : options.mounts) {
        MainForm.mountImage(drive, QString::fromStdU16String(path.u16string()));
    }
    MainForm.show();
    return QApplication::exec();
}

}  // namespace corvid
