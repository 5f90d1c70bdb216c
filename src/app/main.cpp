#include <cstdio>
#include <cstring>

#include "app/version.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("corvid-server %s\n", corvid::kVersion);
            return 0;
        }
    }
    std::printf(
        "Corvid Serial Drive Server %s\n"
        "The drive service core is built and tested; the window, the serial port and the\n"
        "headless mode are not in this build yet.\n",
        corvid::kVersion);
    return 0;
}
