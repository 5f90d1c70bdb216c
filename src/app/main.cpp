#include "app/entry_points.h"

// With no arguments the program is the window; anything else is for the command line.
int main(int argc, char** argv) {
    if (argc <= 1) {
        return corvid::runWindow(argc, argv, {});
    }
    return corvid::runCommandLine(argc, argv);
}
