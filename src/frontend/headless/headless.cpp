#include "frontend/headless/headless.h"

#include <QCoreApplication>
#include <QTime>

#include <algorithm>

#include <chrono>
#include <cstdio>

#include "core/display/drive_display.h"
#include "core/session/console_events.h"
#include "core/session/serving_session.h"
#include "core/version.h"
#include "platform/qt/qt_serial_port.h"
#include "platform/qt/qt_session_loop.h"
#include "platform/stop_signals.h"

namespace corvid {

namespace {

void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
    std::fflush(stderr);
}

std::chrono::milliseconds timeOfDay() {
    return std::chrono::milliseconds(QTime::currentTime().msecsSinceStartOfDay());
}

ServingSession::Time steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

}  // namespace

int runHeadless(int argc, char** argv, const ServerOptions& options,
                const std::function<void()>& serving) {
    QCoreApplication app(argc, argv);
    QtSerialPort port;
    NullDisplay display;
    ConsoleEvents events(options.trace ? stdout : nullptr, stderr, timeOfDay);
    ServingSession session(port, display, events, steadyNow,
                           {.syncWrites = options.sync, .lowLatency = options.lowLatency});

    // Everything is opened before anything is served; a failure leaves nothing open.
    for (const DriveImage& drive : options.drives) {
        const MountResult mounted = session.mount(drive.drive, std::filesystem::path(drive.path));
        if (!mounted.mounted) {
            session.unmountAll();
            errorLine(mounted.error);
            return 1;
        }
    }
    const PortOpenResult opened =
        session.openPort(options.port, options.baudRate, FailureReport::Silent);
    if (!opened.ok()) {
        session.unmountAll();
        errorLine(portOpenErrorLine(options.port, options.baudRate,
                                    opened.failure == PortOpenResult::Failure::Settings,
                                    opened.reason, opened.permissionDenied));
        return 1;
    }

    // Stopping is set up before the start line goes out: whoever sees the line may send
    // SIGTERM at once and must get a clean shutdown, not the signal's default action.
    StopSignals stop(app);
    std::printf("corvid-server %s serving %s at %d baud\n", kVersion, options.port.c_str(),
                options.baudRate);
    for (const DriveImage& drive : options.drives) {
        std::printf("drive %d: %s\n", drive.drive, drive.path.c_str());
    }
    if (options.drives.empty()) {
        std::printf("no drives mounted\n");
    }
    std::fflush(stdout);

    QtSessionLoop loop(session, &port);
    session.start();
    if (serving) {
        serving();
    }
    app.exec();

    loop.stop();
    session.unmountAll();
    session.closePort();
    return 0;
}
int runListPorts(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QList<ListedPort> ports = availablePorts();
    if (ports.isEmpty()) {
        std::printf("No serial port can be opened now.\n");
        return 0;
    }
    qsizetype width = 0;
    for (const ListedPort& p : ports) {
        width = std::max(width, p.name.size());
    }
    for (const ListedPort& p : ports) {
        const QString line =
            p.description.isEmpty() ? p.name : p.name.leftJustified(width + 2) + p.description;
        std::printf("%s\n", line.toLocal8Bit().constData());
    }
    return 0;
}

}  // namespace corvid
