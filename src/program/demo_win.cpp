#include <cstdio>

#include "program/demo.h"

namespace corvid {

int runDemo(int, char**, bool) {
    std::fprintf(stderr,
                 "corvid-server: --demo is not available on Windows: it needs a "
                 "pseudo-terminal\n");
    return 1;
}

}  // namespace corvid
