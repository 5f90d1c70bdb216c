/*
 * Answers only --version, found anywhere among the arguments, by printing the version and
 * returning 0; any other command line prints one error line and returns 2.
 */
#include <cstdio>
#include <cstring>

#include "app/entry_points.h"
#include "app/version.h"

namespace corvid {

int runCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("corvid-server %s\n", kVersion);
            return 0;
        }
    }
    std::fprintf(stderr, "corvid-server: unknown arguments; only --version is known so far\n");
    return 2;
}

}  // namespace corvid
