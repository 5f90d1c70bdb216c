/*
 * Parses the arguments after the program name and dispatches to the chosen mode. A bad command
 * line is reported on standard error, also in an error box when it asked for the window, and ends
 * with exit code 2. A port check runs inside its own Qt application object, with a QtLine as the
 * device.
 */
#include <QCoreApplication>

#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include "app/cli/options.h"
#include "frontend/headless/headless.h"
#include "platform/port_facts.h"
#include "platform/qt/qt_line.h"
#include "program/demo.h"
#include "program/entry_points.h"
#include "program/run_modes.h"

namespace corvid {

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
    return runMode(options, {.usage = {},
                             .listPorts = [&] { return runListPorts(argc, argv); },
                             .headless = [&] { return runHeadless(argc, argv, options); },
                             .demo = [&] { return runDemo(argc, argv, options.headless); },
                             .window = [&] { return runWindow(argc, argv, options); },
                             .withCheckLine =
                                 [&](const std::function<int(SerialDevice&)>& check) {
                                     // Made before the port and so destroyed after it, since
                                     // locals end in reverse order; both live only for this one
                                     // check.
                                     QCoreApplication app(argc, argv);
                                     QtLine port;
                                     return check(port);
                                 }});
}

}  // namespace corvid
