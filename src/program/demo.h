#pragma once

namespace corvid {

// Serves a sample disk on a pseudo-terminal of its own to a simulated controller booting
// from it: in the window, or headless with the trace.
int runDemo(int argc, char** argv, bool headless);

}  // namespace corvid
