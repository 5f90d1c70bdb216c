#include "program/entry_points.h"
#include "platform/file_size_signal.h"

// With no arguments the program is the window; anything else is for the command line.
int main(int argc, char** argv) {
    corvid::keepServingPastFileSizeLimit();
    if (argc <= 1) {
        return corvid::runWindow(argc, argv, {});
    }
    return corvid::runCommandLine(argc, argv);
}
