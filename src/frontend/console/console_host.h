#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/cli/options.h"
#include "core/protocol/serial_device.h"
#include "core/session/drive_control.h"
#include "core/session/session_dispatch.h"

namespace corvid {

class ServingSession;

// What the console server needs of the system it runs on: the line, the clock of the trace,
// the event loop with its stop signals, and a way to hand work to that loop. One per system.
class ConsoleHost {
  public:
    virtual ~ConsoleHost() = default;

    // The line to serve, opened by name through the session: a serial port or a network line.
    virtual SerialDevice& line() = 0;
    // The local time of day, for the trace's stamps.
    virtual std::chrono::milliseconds timeOfDay() = 0;
    // Hands work to the loop's thread, to run between ticks (the control page's requests).
    virtual SessionDispatch dispatch() = 0;
    // From now on a stop signal ends serve(), even one that comes before serve() is called:
    // whoever reads the start line may ask for a stop at once and must get a clean shutdown.
    virtual void catchStops() = 0;
    // Drives `session` until a stop signal, and after it on until a write whose data phase
    // the stop came in has ended and been answered; `serving` (may be empty) runs once, as
    // the loop begins. With `lowLatency` the session serves arrivals at once. Returns an empty
    // text, or the one line that says why the loop could not go on.
    virtual std::string serve(ServingSession& session, bool lowLatency,
                              const std::function<void()>& serving) = 0;
    // Every image and the port are closed: a stop that waits for the shutdown may end it.
    virtual void finished() {}
};

// The control page as the console server runs it, on builds that have one: started once the
// drives and the line are open, with work for the session handed through `dispatch`, stopped
// before the drives are closed.
class ControlPageLauncher {
  public:
    virtual ~ControlPageLauncher() = default;
    // Starts the page as the options ask (their controlPort is not 0). False, with the one
    // line that says why in `error`, when it cannot start.
    virtual bool start(const ServerOptions& options, DriveControl& drives, SessionDispatch dispatch,
                       std::string& error) = 0;
    // Stops the page; no request of it runs afterwards.
    virtual void stop() = 0;
};

}  // namespace corvid
