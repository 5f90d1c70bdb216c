#include "platform/file_size_signal.h"
#include "program/entry_points.h"

// The command line decides: no arguments, or only the window's, is the window.
int main(int argc, char** argv) {
    corvid::keepServingPastFileSizeLimit();
    return corvid::runCommandLine(argc, argv);
}
