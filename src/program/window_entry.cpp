#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/images/drive_slots.h"
#include "core/protocol/line_address.h"
#include "core/session/session_drive_control.h"
#include "frontend/console/page_launcher.h"
#include "frontend/qt_window/main_form.h"
#include "frontend/qt_window/window_seams.h"
#include "platform/display_check.h"
#include "platform/qt/qt_dispatch.h"
#include "platform/qt/qt_line.h"
#include "platform/qt/qt_stop_signals.h"
#include "program/entry_points.h"

namespace corvid {

namespace {

// The control page over the window's session, as the command line asks; a page that cannot
// start is said in the error box and the window serves without it.
void startControlPage(TMainForm& form, MessageBoxes& boxes, ControlPageLauncher& launcher,
                      DriveControl& control, const ServerOptions& options) {
    if (options.controlPort == 0) {
        return;
    }
    std::string error;
    if (!launcher.start(options, control, qtSessionDispatch(), error)) {
        boxes.showError(&form, QString::fromStdString(error));
    }
}

}  // namespace

void showWindowRefusal(int argc, char** argv, const std::string& line) {
    // Without a display the line on stderr is all there is; on the offscreen platform nobody
    // could close the box.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (noDisplayReason() || (platform != nullptr && std::string_view(platform) == "offscreen")) {
        return;
    }
    QApplication app(argc, argv);
    QtMessageBoxes().showError(nullptr, QString::fromStdString(line));
}

int runWindow(int argc, char** argv, const ServerOptions& options) {
    // Qt would abort with no display to connect to; say so in one line instead.
    if (const std::optional<std::string> reason = noDisplayReason()) {
        std::fprintf(stderr, "%s\n", reason->c_str());
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvid_Server"));
    QApplication::setOrganizationName(QStringLiteral("Tarnwell"));

    if (!options.port.empty()) {
        const std::string warning = openListenerWarning(options.port);
        if (!warning.empty()) {
            std::fprintf(stderr, "corvid-server: %s\n", warning.c_str());
        }
    }
    QtLine port;
    FileDialogChooser chooser;
    QtMessageBoxes boxes;
    WindowServices services;
    services.device = &port;
    services.arrivals = &port;
    services.chooser = &chooser;
    services.boxes = &boxes;
    services.run = &options;

    TMainForm MainForm(services);
    SessionDriveControl control(MainForm.session(), kWindowDrives);
    ConsolePageLauncher page;
    startControlPage(MainForm, boxes, page, control, options);
    // SIGINT and SIGTERM (a logout, a service manager, Ctrl-C where it was started) close the
    // window as its close box would: images and port closed, settings written.
    QuitOnStopSignals stop(app);
    MainForm.show();
    const int code = QApplication::exec();
    MainForm.FormClose();
    return code;
}

}  // namespace corvid
