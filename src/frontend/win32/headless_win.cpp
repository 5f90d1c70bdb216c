#include "frontend/win32/headless_win.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/display/drive_display.h"
#include "core/serial/line_address.h"
#include "core/session/console_events.h"
#include "core/session/serving_session.h"
#include "core/version.h"
#include "platform/win32/win32_text.h"
#include "frontend/win32/win32_session_loop.h"
#include "platform/win32/console_stop.h"

namespace corvid::win32 {

namespace {

void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
    std::fflush(stderr);
}

std::chrono::milliseconds timeOfDay() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return std::chrono::hours(now.wHour) + std::chrono::minutes(now.wMinute) +
           std::chrono::seconds(now.wSecond) + std::chrono::milliseconds(now.wMilliseconds);
}

ServingSession::Time steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

bool isProtected(const ServerOptions& options, std::int32_t drive) {
    return std::find(options.protectedDrives.begin(), options.protectedDrives.end(), drive) !=
           options.protectedDrives.end();
}

bool isScratch(const ServerOptions& options, std::int32_t drive) {
    return std::find(options.scratchDrives.begin(), options.scratchDrives.end(), drive) !=
           options.scratchDrives.end();
}

}  // namespace

int runHeadless(const ServerOptions& options, SerialDevice& port, ArrivalWatch* arrivals,
                const std::function<void()>& serving) {
    NullDisplay display;
    ConsoleEvents events(options.trace ? stdout : nullptr, stderr, timeOfDay);
    ServingSession session(port, display, events, steadyNow,
                           {.syncWrites = options.sync, .lowLatency = options.lowLatency});
    session.keepHistories(options.keepHistory, options.historyLimitBytes);

    // Everything is opened before anything is served; a failure leaves nothing open.
    for (const DriveImage& drive : options.drives) {
        const MountResult mounted =
            session.mount(drive.drive, std::filesystem::path(toUtf16(drive.path)),
                          isProtected(options, drive.drive), isScratch(options, drive.drive));
        if (!mounted.mounted) {
            session.unmountAll();
            errorLine(mounted.error);
            return 1;
        }
        if (!mounted.historyNotice.empty()) {
            errorLine("drive " + std::to_string(drive.drive) + ": " + mounted.historyNotice);
        }
    }
    for (const std::int32_t drive : options.scratchDrives) {
        if (!session.isLoaded(drive)) {
            session.unmountAll();
            errorLine("--scratch " + std::to_string(drive) + ": drive " + std::to_string(drive) +
                      " has no image (give one with --drive " + std::to_string(drive) + "=FILE)");
            return 2;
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

    if (const std::string warning = openListenerWarning(options.port); !warning.empty()) {
        errorLine(warning);
    }
    std::printf("corvid-server %s %s\n", kVersion,
                servingLineText(options.port, options.baudRate).c_str());
    for (const DriveImage& drive : options.drives) {
        std::printf("drive %d: %s%s%s\n", drive.drive, drive.path.c_str(),
                    isProtected(options, drive.drive) ? " (write-protected)" : "",
                    isScratch(options, drive.drive)
                        ? " (scratch: its writes are thrown away at the end)"
                        : "");
    }
    if (options.drives.empty()) {
        std::printf("no drives mounted\n");
    }
    std::fflush(stdout);

    ConsoleStop stop;
    session.start();
    bool stoppedCleanly = true;
    {
        SessionLoop loop(session, arrivals, SessionLoop::Kind::Console, options.lowLatency);
        if (serving) {
            serving();
        }
        stoppedCleanly = loop.run(stop.stopEvent());
    }
    if (!stoppedCleanly) {
        errorLine("the serving loop cannot wait: " + systemErrorText(::GetLastError()));
    }

    session.unmountAll();
    session.closePort();
    std::fflush(stdout);
    std::fflush(stderr);
    stop.finished();
    return stoppedCleanly ? 0 : 1;
}

int runListPorts(const PortLister& listPorts) {
    const std::vector<ListedComPort> ports = listPorts();
    if (ports.empty()) {
        std::printf("No serial port can be opened now.\n");
        return 0;
    }
    std::size_t width = 0;
    for (const ListedComPort& port : ports) {
        width = std::max(width, port.name.size());
    }
    for (const ListedComPort& port : ports) {
        if (port.description.empty()) {
            std::printf("%s\n", port.name.c_str());
        } else {
            std::printf("%-*s%s\n", static_cast<int>(width + 2), port.name.c_str(),
                        port.description.c_str());
        }
    }
    return 0;
}

}  // namespace corvid::win32
