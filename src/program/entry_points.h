#pragma once

#include <string>

#include "app/cli/options.h"

namespace corvid {

// The window, until it closes, with the command line's choices (or the demo's) for this run.
// Returns the program's exit code.
int runWindow(int argc, char** argv, const ServerOptions& options);

// Shows a command line's refusal in an error box, where there is a display: a window started
// from a desktop menu has no console to read the line on.
void showWindowRefusal(int argc, char** argv, const std::string& line);

// Everything given on the command line: --headless, --list-ports, --demo, --help,
// --version. Returns the program's exit code.
int runCommandLine(int argc, char** argv);

}  // namespace corvid
