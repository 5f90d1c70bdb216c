#pragma once

namespace corvid {

// A write past the user's file-size limit (ulimit -f) must come back short, so the track is
// answered with "WSTA" status 3 and serving goes on, instead of the signal that POSIX systems
// raise for it ending the program. Called first thing in main(); nothing to do on Windows.
void keepServingPastFileSizeLimit();

}  // namespace corvid
