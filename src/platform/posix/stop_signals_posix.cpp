/*
 * Turns SIGINT and SIGTERM into a byte written to a pipe: the constructor makes the pipe and
 * installs the handler, descriptor() hands the reading end to an event loop, and takeStop() drains
 * it.
 */
#include "platform/posix/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvid {

namespace {
// The handler may do almost nothing: it writes one byte to a pipe the event loop watches.
int wakeFds[2] = {-1, -1};

extern "C" void onStopSignal(int) {
    // The write can change errno under the code the signal interrupted, so errno is put back
    // afterwards.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
    errno = saved;
}
}  // namespace

StopSignals::StopSignals() {
    // Non-blocking, so the handler never blocks when the pipe is full, and the drain loop ends
    // once the pipe is empty.
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakeFds[0] = wakeFds[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls that the signal interrupts are restarted.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt);
    ::sigaction(SIGTERM, &action, &oldTerm);
    caught = true;
}

StopSignals::~StopSignals() {
    if (!caught) {
        return;
    }
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
    wakeFds[0] = wakeFds[1] = -1;
}

int StopSignals::descriptor() const {
    return caught ? wakeFds[0] : -1;
}

bool StopSignals::takeStop() {
    if (!caught) {
        return false;
    }
    bool came = false;
    char drain[16];
    // Several signals are drained at once and give a single true.
    while (::read(wakeFds[0], drain, sizeof drain) > 0) {
        came = true;
    }
    return came;
}

}  // namespace corvid
