#include <QApplication>

#include <cstdio>

#include "frontend/qt_window/main_form.h"
#include "frontend/qt_window/window_seams.h"
#include "platform/display_check.h"
#include "program/entry_points.h"

namespace corvid {

int runWindow(int argc, char** argv, const WindowOptions& options) {
    // Qt would abort with no display to connect to; say so in one line instead.
    if (const std::optional<std::string> reason = noDisplayReason()) {
        std::fprintf(stderr, "%s\n", reason->c_str());
        return 1;
    }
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
    for (const auto& [drive, path] : options.mounts) {
        services.driveMounts.emplace_back(drive, QString::fromStdU16String(path.u16string()));
    }

    TMainForm MainForm(services);
    MainForm.show();
    return QApplication::exec();
}

}  // namespace corvid
