// The demo on Windows: the simulated controller talks to the server over a line inside the
// process, since there are no pseudo-terminals to lend it a port.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "app/cli/options.h"
#include "controller/demo_run.h"
#include "core/protocol/in_process_line.h"
#include "frontend/win32/headless_win.h"
#include "frontend/win32/main_window.h"
#include "frontend/win32/win32_dialogs.h"
#include "platform/win32/arrival_watch.h"
#include "platform/win32/win32_text.h"
#include "program/demo.h"
#include "program/win32_platform.h"

namespace corvid {

namespace {

constexpr char kDemoPortName[] = "demo line";

void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
}

// The line's arrivals as the serving loop waits for them: each write by the controller sets
// the event.
class LineArrivals final : public ArrivalWatch {
  public:
    explicit LineArrivals(InProcessLine& line) {
        line.setArrivalHandler([this] { ::SetEvent(event); });
    }
    ~LineArrivals() override { ::CloseHandle(event); }
    LineArrivals(const LineArrivals&) = delete;
    LineArrivals& operator=(const LineArrivals&) = delete;
    void* arrivalEvent() override { return event; }
    void watchArrivals() override {}

  private:
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

}  // namespace

int runDemo(int, char**, bool headless) {
    const DemoDisk disk;
    if (!disk.error().empty()) {
        errorLine(disk.error());
        return 1;
    }
    const std::filesystem::path& image = disk.image();
    std::fputs(demoBanner("a line inside this program", "Ctrl+C", headless).c_str(), stdout);
    std::fflush(stdout);

    InProcessLine line;
    LineArrivals arrivals(line);
    DemoController controller(line.controllerEnd());
    // The line inside this program, and the sample disk in drives 0 and 1; a window run
    // leaves the saved settings alone.
    const std::string imageName = toUtf8(image.wstring());
    ServerOptions options;
    options.mode = headless ? RunMode::Headless : RunMode::Window;
    options.port = kDemoPortName;
    options.drives = {{0, imageName}, {1, imageName}};
    options.trace = headless;
    options.saveSettings = false;
    if (headless) {
        return win32::runHeadless(options, line.serverEnd(), &arrivals,
                                  [&controller] { controller.start(); });
    }
    Win32Platform platform = makeWin32Platform();
    win32::FileOpenChooser chooser;
    win32::SystemMessageBoxes boxes;
    win32::WindowServices services;
    services.serial = &line.serverEnd();
    services.arrivals = &arrivals;
    services.listPorts = platform.listPorts;
    services.settings = platform.settings.get();
    services.chooser = &chooser;
    services.boxes = &boxes;
    services.run = &options;
    controller.start();
    const int code = win32::runWindow(services, ::GetModuleHandleW(nullptr), SW_SHOWDEFAULT);
    controller.stop();
    return code;
}

}  // namespace corvid
