/*
 * Prints the server name with kVersion and a fixed notice about what this build holds, ignores its
 * arguments and options, and returns 0.
 */
#include <cstdio>

#include "app/entry_points.h"
#include "app/version.h"

namespace corvid {

int runWindow(int, char**, const WindowOptions&) {
    std::printf(
        "Corvid Serial Drive Server %s\n"
        "The drive service core and the serial backend are built and tested; the window and\n"
        "the headless mode are not in this build yet.\n",
        kVersion);
    return 0;
}

}  // namespace corvid
