#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>

#include "platform/stop_signals.h"

namespace corvid {

namespace {
// The handler may do almost nothing: it writes one byte to a pipe the event loop watches.
int wakeFds[2] = {-1, -1};

extern "C" void onStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
    errno = saved;
}
}  // namespace

struct StopSignals::Impl {
    std::unique_ptr<QSocketNotifier> notifier;
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
};

StopSignals::StopSignals(QCoreApplication& app) : impl(std::make_unique<Impl>()) {
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakeFds[0] = wakeFds[1] = -1;
        return;
    }
    impl->notifier = std::make_unique<QSocketNotifier>(wakeFds[0], QSocketNotifier::Read);
    QObject::connect(impl->notifier.get(), &QSocketNotifier::activated, &app, [&app] {
        char drain[16];
        while (::read(wakeFds[0], drain, sizeof drain) > 0) {
        }
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &impl->oldInt);
    ::sigaction(SIGTERM, &action, &impl->oldTerm);
}

StopSignals::~StopSignals() {
    if (wakeFds[0] < 0) {
        return;
    }
    ::sigaction(SIGINT, &impl->oldInt, nullptr);
    ::sigaction(SIGTERM, &impl->oldTerm, nullptr);
    impl->notifier.reset();
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
    wakeFds[0] = wakeFds[1] = -1;
}

}  // namespace corvid
