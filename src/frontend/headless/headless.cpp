/*
 * Runs the console server with a Qt core application as its host, and lists the serial ports that
 * can be opened. QtConsoleHost owns the application, the line and the stop-signal handler. serve
 * runs the session loop inside Qt's event loop until it quits, runs the loop once more if a write
 * exchange is still under way, then stops the session loop. runListPorts prints the ports in
 * aligned columns, then a permission hint when one applies.
 */
#include "frontend/headless/headless.h"

#include <QCoreApplication>
#include <QTime>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/doctor/verdicts.h"
#include "core/session/serving_session.h"
#include "frontend/console/console_server.h"
#include "frontend/console/page_launcher.h"
#include "platform/port_facts.h"
#include "platform/qt/qt_dispatch.h"
#include "platform/qt/qt_line.h"
#include "platform/qt/qt_serial_port.h"
#include "platform/qt/qt_session_loop.h"
#include "platform/qt/qt_stop_signals.h"

namespace corvid {

namespace {

// Set as the line's notice callback, so the line's messages reach stderr with the program's
// prefix.
void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
    std::fflush(stderr);
}

// The console server's host on Qt's event loop: the line picked by name (QSerialPort or the
// network line), SIGINT and SIGTERM, work queued to the application object.
class QtConsoleHost final : public ConsoleHost {
  public:
    // app is declared first, so it is built before the line and the stop handler and destroyed
    // after them.
    QtConsoleHost(int& argc, char** argv) : app(argc, argv) { port.setNotice(errorLine); }

    SerialDevice& line() override { return port; }
    std::chrono::milliseconds timeOfDay() override {
        return std::chrono::milliseconds(QTime::currentTime().msecsSinceStartOfDay());
    }
    SessionDispatch dispatch() override { return qtSessionDispatch(); }
    // The handler is tied to app, which it quits on SIGINT or SIGTERM.
    void catchStops() override { stop = std::make_unique<QuitOnStopSignals>(app); }
    std::string serve(ServingSession& session, bool,
                      const std::function<void()>& serving) override {
        QtSessionLoop loop(session, &port);
        // Called once the session loop exists and before the event loop runs.
        if (serving) {
            serving();
        }
        QCoreApplication::exec();
        if (session.exchangeInProgress()) {
            // The stop came during a write's data phase: that exchange ends first.
            session.whenPortFree([] { QCoreApplication::quit(); });
            QCoreApplication::exec();
        }
        // Stopped only after the second loop, so a finishing exchange still has its loop to run
        // in.
        loop.stop();
        return {};
    }

  private:
    QCoreApplication app;
    QtLine port;
    std::unique_ptr<QuitOnStopSignals> stop;
};

}  // namespace

int runHeadless(int argc, char** argv, const ServerOptions& options,
                const std::function<void()>& serving) {
    QtConsoleHost host(argc, argv);
    ConsolePageLauncher page;
    return runConsoleServer(options, host, &page, serving);
}

int runListPorts(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QList<ListedPort> ports = availablePorts();
    // An empty list still goes on to the permission hint below.
    if (ports.isEmpty()) {
        std::printf("No serial port can be opened now.\n");
    }
    // The widest name sets the column. For example, with COM1 and ttyUSB0 the width is 7, so names
    // are padded to 9 characters before the description.
    qsizetype width = 0;
    for (const ListedPort& p : ports) {
        width = std::max(width, p.name.size());
    }
    for (const ListedPort& p : ports) {
        const QString line =
            p.description.isEmpty() ? p.name : p.name.leftJustified(width + 2) + p.description;
        std::printf("%s\n", line.toLocal8Bit().constData());
    }
    const std::vector<DeniedPort> denied = portsDeniedToUser();
    if (const std::optional<std::string> hint = listPortsPermissionHint(denied)) {
        std::printf("%s\n", hint->c_str());
    }
    return 0;
}

}  // namespace corvid
