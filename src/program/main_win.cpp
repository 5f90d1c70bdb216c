// The Windows program: the window when started without arguments, otherwise the command line
// (headless server, port list, help, version) on the console it was started from.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/options.h"
#include "core/protocol/line_address.h"
#include "frontend/console/page_launcher.h"
#include "frontend/win32/headless_win.h"
#include "frontend/win32/main_window.h"
#include "frontend/win32/win32_dialogs.h"
#include "platform/port_facts.h"
#include "platform/win32/win32_text.h"
#include "program/demo.h"
#include "program/run_modes.h"
#include "program/win32_platform.h"

namespace {

std::vector<std::string> utf8Arguments() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(corvid::toUtf8(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

bool redirected(DWORD stdHandle) {
    const HANDLE handle = ::GetStdHandle(stdHandle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const DWORD type = ::GetFileType(handle);
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

// A window program has no console of its own: write to the one it was started from, unless
// its output already goes to a file or a pipe.
void useParentConsole() {
    const bool outRedirected = redirected(STD_OUTPUT_HANDLE);
    const bool errRedirected = redirected(STD_ERROR_HANDLE);
    if (outRedirected && errRedirected) {
        return;
    }
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    ::SetConsoleOutputCP(CP_UTF8);
    if (!outRedirected) {
        std::freopen("CONOUT$", "w", stdout);
    }
    if (!errRedirected) {
        std::freopen("CONOUT$", "w", stderr);
    }
}

int runWindow(corvid::Win32Platform& platform, const corvid::ServerOptions& options,
              HINSTANCE instance, int showCommand) {
    // Said where the Qt window and the console server say it: on the console it was started
    // from (or the file its errors go to), before the line opens.
    if (const std::string warning = corvid::openListenerWarning(options.port); !warning.empty()) {
        useParentConsole();
        std::fprintf(stderr, "corvid-server: %s\n", warning.c_str());
        std::fflush(stderr);
    }
    corvid::win32::WindowServices services;
    corvid::win32::FileOpenChooser chooser;
    corvid::win32::SystemMessageBoxes boxes;
    services.serial = platform.serial.get();
    services.arrivals = platform.arrivals;
    // The command line's choices hold for this run; the stored settings stay as they were.
    services.run = &options;
    services.listPorts = platform.listPorts;
    services.settings = platform.settings.get();
    services.chooser = &chooser;
    services.boxes = &boxes;
    corvid::ConsolePageLauncher page;
    if (options.controlPort != 0) {
        services.controlPage = &page;
    }
    return corvid::win32::runWindow(services, instance, showCommand);
}

int runCommandLine(const corvid::ServerOptions& options, corvid::Win32Platform& platform,
                   HINSTANCE instance, int showCommand) {
    return corvid::runMode(
        options,
        {// Windows' port names and stop keys.
         .usage = {.system = corvid::UsageSystem::Windows, .controlPage = true},
         .listPorts = [&] { return corvid::win32::runListPorts(platform.listPorts); },
         .headless =
             [&] {
                 return corvid::win32::runHeadless(options, *platform.serial, platform.arrivals);
             },
         .demo = [&] { return corvid::runDemo(0, nullptr, options.headless); },
         .window = [&] { return runWindow(platform, options, instance, showCommand); },
         .withCheckLine =
             [&](const std::function<int(corvid::SerialDevice&)>& check) {
                 return check(*platform.serial);
             }});
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    corvid::Win32Platform platform = corvid::makeWin32Platform();
    const std::vector<std::string> args = utf8Arguments();
    const std::vector<std::string_view> given(args.begin() + 1, args.end());
    const corvid::ParsedOptions parsed = corvid::parseServerOptions(given);
    if (parsed.options && parsed.options->mode == corvid::RunMode::Window) {
        return runWindow(platform, *parsed.options, instance, showCommand);
    }
    useParentConsole();
    int code = 2;
    if (!parsed.options) {
        std::fprintf(stderr, "corvid-server: %s\n", parsed.error.c_str());
        std::fflush(stderr);
        // A window started from a shortcut has no console to read the line on.
        if (parsed.forWindow) {
            corvid::win32::SystemMessageBoxes().showError(nullptr, parsed.error);
        }
    } else {
        code = runCommandLine(*parsed.options, platform, instance, showCommand);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
