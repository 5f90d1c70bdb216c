/*
 * Ignores SIGXFSZ, so a write past the file size limit fails with an error instead of ending the
 * process.
 */
#include <signal.h>

#include "app/file_size_signal.h"

namespace corvid {

void keepServingPastFileSizeLimit() {
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace corvid
