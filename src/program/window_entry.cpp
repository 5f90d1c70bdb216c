#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "core/images/drive_slots.h"
#include "core/protocol/line_address.h"
#include "core/session/session_drive_control.h"
#include "frontend/control_page/control_page.h"
#include "frontend/control_page/core_image_tools.h"
#include "frontend/qt_window/main_form.h"
#include "frontend/qt_window/window_seams.h"
#include "platform/display_check.h"
#include "platform/qt/qt_dispatch.h"
#include "platform/qt/qt_line.h"
#include "platform/qt/qt_stop_signals.h"
#include "program/entry_points.h"

namespace corvid {

namespace {

// The control page over the window's session; a page that cannot start is said in the error
// box and the window serves without it.
std::unique_ptr<ControlPage> startControlPage(TMainForm& form, MessageBoxes& boxes,
                                              DriveControl& control, const WindowOptions& options) {
    if (options.controlPort == 0) {
        return nullptr;
    }
    ControlPageOptions page;
    page.address = options.controlAddress;
    page.port = options.controlPort;
    page.imagesDir = options.imagesDir;
    page.tokenFile = options.controlTokenFile;
    ControlPage::Started started = ControlPage::start(page, control, control::coreImageTools(),
                                                      qtSessionDispatch(), std::cout);
    std::cout.flush();
    if (!started.page) {
        boxes.showError(&form, QString::fromStdString(started.error));
    }
    return std::move(started.page);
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

int runWindow(int argc, char** argv, const WindowOptions& options) {
    // Qt would abort with no display to connect to; say so in one line instead.
    if (const std::optional<std::string> reason = noDisplayReason()) {
        std::fprintf(stderr, "%s\n", reason->c_str());
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvid_Server"));
    QApplication::setOrganizationName(QStringLiteral("Tarnwell"));

    if (options.port) {
        const std::string warning = openListenerWarning(options.port->toStdString());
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
    services.portOverride = options.port;
    services.baudOverride = options.baudRate;
    services.session = {.syncWrites = options.sync,
                        .lowLatency = options.lowLatency,
                        .keepHistory = options.keepHistory,
                        .historyLimitBytes = options.historyLimitBytes};
    services.saveSettings = options.saveSettings;
    services.protectedDrives = options.protectedDrives;
    services.scratchDrives = options.scratchDrives;
    for (const auto& [drive, path] : options.mounts) {
        services.driveMounts.emplace_back(drive, QString::fromStdU16String(path.u16string()));
    }

    TMainForm MainForm(services);
    SessionDriveControl control(MainForm.session(), kWindowDrives);
    const std::unique_ptr<ControlPage> page = startControlPage(MainForm, boxes, control, options);
    // SIGINT and SIGTERM (a logout, a service manager, Ctrl-C where it was started) close the
    // window as its close box would: images and port closed, settings written.
    QuitOnStopSignals stop(app);
    MainForm.show();
    const int code = QApplication::exec();
    MainForm.FormClose();
    return code;
}

}  // namespace corvid
