#include "frontend/headless/headless.h"

#include <QCoreApplication>
#include <QTime>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "core/session/console_events.h"
#include "core/session/reconnect.h"
#include "platform/stop_signals.h"
#include "core/version.h"
#include "core/display/drive_display.h"
#include "core/protocol/drive_server.h"
#include "platform/qt/qt_serial_port.h"

namespace corvid {

namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
    std::fflush(stderr);
}

std::chrono::milliseconds timeOfDay() {
    return std::chrono::milliseconds(QTime::currentTime().msecsSinceStartOfDay());
}

ReconnectSchedule::Time steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

// Watches the open port between ticks: a port that failed for good is closed and opened again
// once a second until it is back.
class PortKeeper {
  public:
    PortKeeper(QtSerialPort& port, RequestPoller& poller, const ServerOptions& options)
        : port(port), poller(poller), options(options) {}

    void check() {
        if (port.isOpen() && port.lost()) {
            // Qt's text for a hung-up line is a stale, misleading errno; say what happened.
            errorLine("lost port \"" + options.port +
                      "\": it failed or went away; trying to open it again every second");
            port.close();
            schedule.lost(steadyNow());
        } else if (schedule.due(steadyNow())) {
            if (port.open(QString::fromStdString(options.port), options.baudRate).ok()) {
                // Whatever was half received before the loss belongs to no packet.
                poller.reset();
                schedule.reopened();
                errorLine("port \"" + options.port + "\" is back; serving again");
            } else {
                schedule.failed(steadyNow());
            }
        }
    }

  private:
    QtSerialPort& port;
    RequestPoller& poller;
    const ServerOptions& options;
    ReconnectSchedule schedule;
};

}  // namespace

int runHeadless(int argc, char** argv, const ServerOptions& options,
                const std::function<void()>& serving) {
    QCoreApplication app(argc, argv);
    QtSerialPort port;
    NullDisplay display;
    ConsoleEvents events(options.trace ? stdout : nullptr, stderr, timeOfDay);
    DriveServer server(port, display, events);

    // Everything is opened before anything is served; a failure leaves nothing open.
    for (const DriveImage& drive : options.drives) {
        const MountResult mounted = server.mount(drive.drive, std::filesystem::path(drive.path));
        if (!mounted.mounted) {
            server.driveFiles.unmountAll();
            errorLine(mounted.error);
            return 1;
        }
    }
    const PortOpenResult opened = port.open(QString::fromStdString(options.port), options.baudRate);
    if (!opened.ok()) {
        server.driveFiles.unmountAll();
        errorLine(portOpenErrorLine(options.port, options.baudRate,
                                    opened.failure == PortOpenResult::Failure::Settings,
                                    opened.reason.toStdString(), opened.permissionDenied));
        return 1;
    }

    std::printf("corvid-server %s serving %s at %d baud\n", kVersion, options.port.c_str(),
                options.baudRate);
    for (const DriveImage& drive : options.drives) {
        std::printf("drive %d: %s\n", drive.drive, drive.path.c_str());
    }
    if (options.drives.empty()) {
        std::printf("no drives mounted\n");
    }
    std::fflush(stdout);

    server.transfers.setSyncWrites(options.sync);
    if (options.lowLatency) {
        port.setArrivalHandler([&server] { server.poller.receive(); });
    }

    StopSignals stop(app);
    PortKeeper keeper(port, server.poller, options);
    server.poller.reset();
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(kPollInterval);
    QObject::connect(&timer, &QTimer::timeout, &app, [&] {
        server.poller.tick();
        keeper.check();
    });
    timer.start();
    if (serving) {
        serving();
    }
    app.exec();

    timer.stop();
    server.driveFiles.unmountAll();
    port.close();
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
