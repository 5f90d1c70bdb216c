/*
 * Couples a serving session to Qt: the timer's timeout wakes the session, the session's wake
 * handler re-arms the timer, and the port's arrivals call portReadable().
 */
#include "platform/qt/qt_session_loop.h"

#include <chrono>

#include "core/session/serving_session.h"
#include "platform/qt/arrival_source.h"

namespace corvid {

QtSessionLoop::QtSessionLoop(ServingSession& served, ArrivalSource* serial)
    : session(served), port(serial) {
    wakeTimer.setSingleShot(true);
    wakeTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&wakeTimer, &QTimer::timeout, [this] { session.wake(); });
    session.setWakeHandler([this] { rearm(); });
    if (port != nullptr) {
        port->setArrivalHandler([this] { session.portReadable(); });
    }
    // Arms the timer for whatever wake the session already has due.
    rearm();
}

QtSessionLoop::~QtSessionLoop() {
    // Unhooked here, so neither the session nor the port calls back into a loop that is gone.
    session.setWakeHandler({});
    if (port != nullptr) {
        port->setArrivalHandler({});
    }
}

void QtSessionLoop::rearm() {
    const std::optional<ServingSession::Time> at = session.nextWakeAt();
    if (stopped || !at) {
        wakeTimer.stop();
        return;
    }
    const ServingSession::Time now = session.now();
    // Rounded up: a timer that fires before the tick is due would only be armed again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - now);
    wakeTimer.start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
}

void QtSessionLoop::stop() {
    stopped = true;
    wakeTimer.stop();
}

}  // namespace corvid
