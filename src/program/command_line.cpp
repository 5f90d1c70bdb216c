#include <QCoreApplication>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "app/cli/options.h"
#include "core/images/remembered_mounts.h"
#include "frontend/headless/headless.h"
#include "platform/port_facts.h"
#include "platform/qt/qt_line.h"
#include "program/demo.h"
#include "program/entry_points.h"
#include "program/run_modes.h"

namespace corvid {

namespace {

WindowOptions windowOptionsFrom(const ServerOptions& options) {
    WindowOptions window;
    if (!options.port.empty()) {
        window.port = QString::fromStdString(options.port);
    }
    if (options.baudRateGiven) {
        window.baudRate = options.baudRate;
    }
    for (const DriveImage& drive : options.drives) {
        window.mounts.emplace_back(drive.drive, std::filesystem::path(drive.path));
    }
    window.sync = options.session.syncWrites;
    window.lowLatency = options.session.lowLatency;
    window.protectedDrives = options.protectedDrives;
    window.scratchDrives = options.scratchDrives;
    window.keepHistory = options.session.keepHistory;
    window.historyLimitBytes = options.session.historyLimitBytes;
    window.controlAddress = options.controlAddress;
    window.controlPort = options.controlPort;
    window.imagesDir = pathFromUtf8(options.imagesDir);
    if (options.controlTokenFile) {
        window.controlTokenFile = pathFromUtf8(*options.controlTokenFile);
    }
    return window;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParsedOptions parsed = parseServerOptions(args);
    if (!parsed.options) {
        std::fprintf(stderr, "corvid-server: %s\n", parsed.error.c_str());
        std::fflush(stderr);
        if (parsed.forWindow) {
            showWindowRefusal(argc, argv, parsed.error);
        }
        return 2;
    }
    const ServerOptions& options = *parsed.options;
    return runMode(options,
                   {.usage = {},
                    .listPorts = [&] { return runListPorts(argc, argv); },
                    .headless = [&] { return runHeadless(argc, argv, options); },
                    .demo = [&] { return runDemo(argc, argv, options.headless); },
                    .window = [&] { return runWindow(argc, argv, windowOptionsFrom(options)); },
                    .withCheckLine =
                        [&](const std::function<int(SerialDevice&)>& check) {
                            QCoreApplication app(argc, argv);
                            QtLine port;
                            return check(port);
                        }});
}

}  // namespace corvid
