// corvid-controller: speaks to a drive server as a Corvid controller does.
#include <QCoreApplication>

#include <cstdio>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <io.h>
// Wraps the platform's terminal test so the progress setting below can ask whether descriptor 2,
// standard error, is a terminal.
#define corvid_isatty(fd) _isatty(fd)
#else
#include <unistd.h>
#define corvid_isatty(fd) ::isatty(fd)
#endif

#include "app/cli/options.h"
#include "controller/controller_cli.h"
#include "core/version.h"
#include "platform/port_facts.h"
#include "platform/qt/qt_line.h"

int main(int argc, char** argv) {
    using namespace corvid;
    // The words start after the program's name.
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    const ParsedControllerArgs parsed = parseControllerArgs(words);
    if (!parsed.args) {
        std::fprintf(stderr, "corvid-controller: %s\n", parsed.error.c_str());
        // A bad command line exits with the Usage code before anything is opened.
        return static_cast<int>(ControllerExit::Usage);
    }
    const ControllerArgs& args = *parsed.args;
    // Help and version are answered without making the Qt application or touching a port.
    if (args.command == ControllerCommand::Help) {
        std::fputs(controllerUsage().c_str(), stdout);
        return 0;
    }
    if (args.command == ControllerCommand::Version) {
        std::printf("corvid-controller %s\n", kVersion);
        return 0;
    }

    // Made only for commands that go on to talk to a port.
    QCoreApplication app(argc, argv);
    // A serial port, or tcp:HOST:PORT to play an emulator against a listening server.
    QtLine port;
    const PortOpenResult opened = port.open(args.port, args.baudRate);
    if (!opened.ok()) {
        // The message tells a settings failure from an open failure, and adds advice only when the
        // open was denied permission.
        std::fprintf(
            stderr, "corvid-controller: %s\n",
            portOpenErrorLine(args.port, args.baudRate,
                              opened.failure == PortOpenResult::Failure::Settings, opened.reason,
                              opened.permissionDenied ? deniedPortAdvice() : "")
                .c_str());
        return static_cast<int>(ControllerExit::Usage);
    }
    SleepPacer pacer;
    Controller controller(port, pacer, args.settings);
    CommandOutput output;
    // Progress is shown only when standard error is a terminal, so redirected output gets none.
    output.progress = corvid_isatty(2) != 0;
    const int code = runControllerCommand(controller, args, output);
    // The port is closed before returning the command's own exit code.
    port.close();
    return code;
}
