#include "platform/file_size_signal.h"
#include "program/entry_points.h"
#include "program/window_handover.h"

// corvid-server: everything but the window, with no Qt Widgets, so a board without a screen
// needs no desktop libraries. A command line that asks for the window is handed, unchanged,
// to corvid-server-window before anything is opened (the demo makes its line and its disk in
// the program that shows them).
int main(int argc, char** argv) {
    if (corvid::asksForWindow(argc, argv)) {
        return corvid::handOverToWindow(argv);
    }
    corvid::keepServingPastFileSizeLimit();
    return corvid::runCommandLine(argc, argv);
}
