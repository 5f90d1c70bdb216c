#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/cli/options.h"
#include "program/entry_points.h"
#include "program/window_handover.h"

namespace corvid {

namespace {

constexpr const char* kWindowProgram = "corvid-server-window";

// The folder this program runs from: the window program is installed in the same one.
std::filesystem::path programFolder(const char* argv0) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        return self.parent_path();
    }
    return std::filesystem::path(argv0 != nullptr ? argv0 : "").parent_path();
}

std::filesystem::path windowProgram(const char* argv0) {
    return programFolder(argv0) / kWindowProgram;
}

}  // namespace

bool asksForWindow(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParsedOptions parsed = parseServerOptions(args);
    if (!parsed.options) {
        // The window program says the refusal in its error box as well as on stderr; without
        // it installed, the line here is all there is.
        return parsed.forWindow && ::access(windowProgram(argv[0]).c_str(), X_OK) == 0;
    }
    return parsed.options->mode == RunMode::Window ||
           (parsed.options->mode == RunMode::Demo && !parsed.options->headless);
}

int handOverToWindow(char** argv) {
    const std::filesystem::path window = windowProgram(argv[0]);
    ::execv(window.c_str(), argv);
    const int error = errno;
    std::fprintf(stderr,
                 "corvid-server: the window is not installed (%s: %s); install the package "
                 "%s, or serve without a window with --headless (see --help)\n",
                 window.c_str(), std::strerror(error), kWindowProgram);
    return 1;
}

// The console program has no window of its own; every way to one leads to the window program.
int runWindow(int, char** argv, const ServerOptions&) {
    return handOverToWindow(argv);
}

// Reached only when corvid-server-window is not installed: the line on stderr is all there is.
void showWindowRefusal(int, char**, const std::string&) {}

}  // namespace corvid
