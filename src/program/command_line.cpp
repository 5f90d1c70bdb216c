#include <QCoreApplication>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/cli/options.h"
#include "app/commands/history_commands.h"
#include "app/commands/new_image.h"
#include "core/images/blank_image.h"
#include "core/images/remembered_mounts.h"
#include "core/version.h"
#include "frontend/headless/headless.h"
#include "platform/port_facts.h"
#include "platform/qt/qt_line.h"
#include "program/check_port.h"
#include "program/demo.h"
#include "program/entry_points.h"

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
    window.sync = options.sync;
    window.lowLatency = options.lowLatency;
    window.protectedDrives = options.protectedDrives;
    window.scratchDrives = options.scratchDrives;
    window.keepHistory = options.keepHistory;
    window.historyLimitBytes = options.historyLimitBytes;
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
    switch (options.mode) {
        case RunMode::Help:
            std::fputs(serverUsage().c_str(), stdout);
            return 0;
        case RunMode::Version:
            std::printf("corvid-server %s\n", kVersion);
            return 0;
        case RunMode::ListPorts:
            return runListPorts(argc, argv);
        case RunMode::Headless:
            return runHeadless(argc, argv, options);
        case RunMode::Demo:
            return runDemo(argc, argv, options.headless);
        case RunMode::Window:
            return runWindow(argc, argv, windowOptionsFrom(options));
        case RunMode::NewImage:
            return runNewImage(options.newImage, options.geometry);
        case RunMode::History:
            return runListHistory(options.historyImage, stdout, stderr);
        case RunMode::Revert:
            return runRevertImage(options.historyImage, options.revertTo, options.sync, stdout,
                                  stderr);
        case RunMode::CheckPort: {
            QCoreApplication app(argc, argv);
            QtLine port;
            return runCheckPort(options.port,
                                options.baudRateGiven
                                    ? std::optional<std::int32_t>(options.baudRate)
                                    : std::nullopt,
                                options.loopback, port);
        }
        default:
            break;
    }
    std::fprintf(stderr, "corvid-server: this build cannot do what the command line asks\n");
    return 2;
}

}  // namespace corvid
