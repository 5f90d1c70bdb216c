#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "controller/demo_run.h"
#include "frontend/headless/headless.h"
#include "platform/fd_port.h"
#include "platform/posix/pseudo_terminal.h"
#include "program/demo.h"
#include "program/entry_points.h"

namespace corvid {

namespace {

void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
}

}  // namespace

int runDemo(int argc, char** argv, bool headless) {
    // The server opens the follower by its path; the simulated controller talks on the
    // leader.
    const PseudoTerminal line;
    if (!line.ok()) {
        errorLine("the demo cannot make a pseudo-terminal here: " + line.error());
        return 1;
    }
    const DemoDisk disk;
    if (!disk.error().empty()) {
        errorLine(disk.error());
        return 1;
    }
    const std::filesystem::path& image = disk.image();
    std::fputs(demoBanner("the pseudo-terminal " + line.followerPath(), "Ctrl-C", headless).c_str(),
               stdout);
    std::fflush(stdout);

    FdSerialPort leader(line.leaderFd());
    DemoController controller(leader);
    // The line's follower, and the sample disk in drives 0 and 1; a window run leaves the saved
    // settings alone.
    ServerOptions options;
    options.mode = headless ? RunMode::Headless : RunMode::Window;
    options.port = line.followerPath();
    options.drives = {{0, image.string()}, {1, image.string()}};
    options.trace = headless;
    options.saveSettings = false;
    if (headless) {
        return runHeadless(argc, argv, options, [&controller] { controller.start(); });
    }
    controller.start();
    return runWindow(argc, argv, options);
}

}  // namespace corvid
