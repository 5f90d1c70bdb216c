#pragma once

namespace corvid {

// Ctrl+C, Ctrl+Break and the console's closing, as one event the serving loop waits on.
// For the console's closing (and logoff or shutdown) the system ends the process as soon as
// the handler returns, so the handler holds on until the loop reports its shutdown finished
// (at most a few seconds). One at a time; the handler goes with it.
class ConsoleStop {
  public:
    ConsoleStop();
    ~ConsoleStop();
    ConsoleStop(const ConsoleStop&) = delete;
    ConsoleStop& operator=(const ConsoleStop&) = delete;

    // A waitable event handle, signalled once a stop is asked for.
    void* stopEvent() const;
    // Every image and the port are closed: a waiting close handler may return.
    void finished();
};

}  // namespace corvid
