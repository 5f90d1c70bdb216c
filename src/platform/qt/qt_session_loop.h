#pragma once

#include <QTimer>

namespace corvid {

class ServingSession;
class ArrivalSource;

// Drives a serving session from Qt's event loop: one single-shot timer armed for the
// session's next wake, and the port's arrivals. Nothing runs while the session is at rest.
class QtSessionLoop {
  public:
    // `port` may be null when the session's device cannot announce arrivals (tests); its
    // arrivals then come through portReadable().
    QtSessionLoop(ServingSession& session, ArrivalSource* port);
    ~QtSessionLoop();

    QtSessionLoop(const QtSessionLoop&) = delete;
    QtSessionLoop& operator=(const QtSessionLoop&) = delete;

    // Arms the timer for the session's next wake, or stops it.
    void rearm();
    // Stops the timer for good (shutdown, or a test that drives the session by hand).
    void stop();
    const QTimer& timer() const { return wakeTimer; }

  private:
    ServingSession& session;
    ArrivalSource* port = nullptr;
    QTimer wakeTimer;
    bool stopped = false;
};

}  // namespace corvid
