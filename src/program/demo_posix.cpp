#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "program/demo.h"
#include "program/entry_points.h"
#include "frontend/headless/headless.h"
#include "controller/boot_demo.h"
#include "platform/fd_port.h"
#include "platform/posix/pseudo_terminal.h"

namespace corvid {

namespace {

void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
}

// A scratch folder for the sample image, removed with what is in it.
struct DemoFolder {
    std::filesystem::path path;

    DemoFolder() {
        std::error_code ec;
        std::string pattern =
            (std::filesystem::temp_directory_path(ec) / "corvid-demo-XXXXXX").string();
        if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~DemoFolder() {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
    DemoFolder(const DemoFolder&) = delete;
    DemoFolder& operator=(const DemoFolder&) = delete;
};

// The simulated controller on its own thread, so it runs beside either event loop.
class DemoController {
  public:
    explicit DemoController(int leaderFd) : port(leaderFd) {}
    ~DemoController() { stop(); }
    DemoController(const DemoController&) = delete;
    DemoController& operator=(const DemoController&) = delete;

    void start() {
        thread = std::thread([this] { demo.runUntilStopped(); });
    }
    void stop() {
        pacer.stop();
        if (thread.joinable()) {
            thread.join();
        }
    }

  private:
    FdSerialPort port;
    StoppablePacer pacer;
    Controller controller{port, pacer};
    BootDemo demo{controller, pacer};
    std::thread thread;
};

}  // namespace

int runDemo(int argc, char** argv, bool headless) {
    // The server opens the follower by its path; the simulated controller talks on the
    // leader.
    const PseudoTerminal line;
    if (!line.ok()) {
        errorLine("the demo cannot make a pseudo-terminal here: " + line.error());
        return 1;
    }
    DemoFolder folder;
    if (folder.path.empty()) {
        errorLine("the demo cannot make a temporary folder");
        return 1;
    }
    const std::filesystem::path image = folder.path / "sample.dsk";
    std::string error;
    if (!writeSampleImage(image, error)) {
        errorLine(error);
        return 1;
    }
    std::printf(
        "Demo: a simulated controller boots from a sample disk (%d tracks of %d bytes) in\n"
        "drives 0 and 1, over the pseudo-terminal %s. Stop it with Ctrl-C%s.\n",
        kDemoTracks, kDemoTrackLen, line.followerPath().c_str(),
        headless ? "" : " or by closing the window");
    std::fflush(stdout);

    DemoController controller(line.leaderFd());
    if (headless) {
        ServerOptions options;
        options.mode = RunMode::Headless;
        options.port = line.followerPath();
        options.drives = {{0, image.string()}, {1, image.string()}};
        options.trace = true;
        return runHeadless(argc, argv, options, [&controller] { controller.start(); });
    }
    WindowOptions window;
    window.port = QString::fromStdString(line.followerPath());
    window.mounts = {{0, image}, {1, image}};
    window.saveSettings = false;
    controller.start();
    return runWindow(argc, argv, window);
}

}  // namespace corvid
