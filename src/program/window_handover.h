#pragma once

namespace corvid {

// Whether the command line asks for the window: none of the console's modes, or the demo
// without --headless. A line meant for the window that does not parse is the window program's
// too, for its error box, when it is installed; otherwise the console reports it.
bool asksForWindow(int argc, char** argv);

// Replaces this process with corvid-server-window, installed beside this program, with the
// same arguments. Returns only when it cannot: the exit code, after one line on stderr naming
// the package that holds the window.
int handOverToWindow(char** argv);

}  // namespace corvid
