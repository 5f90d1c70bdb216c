#include <cstdlib>

#include "platform/display_check.h"

namespace corvid {
namespace {

bool isSet(const EnvironmentLookup& environment, const char* name) {
    const char* value = environment(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

std::optional<std::string> noDisplayReason(const EnvironmentLookup& environment) {
#if defined(__APPLE__)
    // The window system is always there on macOS; nothing names it.
    (void)environment;
    return std::nullopt;
#else
    // A platform chosen by hand (offscreen, vnc, eglfs) needs no display server.
    if (isSet(environment, "QT_QPA_PLATFORM") || isSet(environment, "DISPLAY") ||
        isSet(environment, "WAYLAND_DISPLAY")) {
        return std::nullopt;
    }
    return "corvid-server: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); to "
           "serve without a window use --headless (see --help)";
#endif
}

std::optional<std::string> noDisplayReason() {
    return noDisplayReason([](const char* name) { return std::getenv(name); });
}

}  // namespace corvid
