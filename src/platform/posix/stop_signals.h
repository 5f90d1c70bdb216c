#pragma once

#include <signal.h>

namespace corvid {

// SIGINT and SIGTERM caught, so the program leaves through its ordinary shutdown: the handler
// only writes a byte to a pipe whose reading end an event loop watches. The handlers are put
// back as they were when this goes. One at a time.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Turns readable once a stop signal has come; -1 when no pipe could be made (the signals
    // then keep their default action).
    int descriptor() const;
    // Empties the pipe; true when a stop signal had come.
    bool takeStop();

  private:
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
    bool caught = false;
};

}  // namespace corvid
