#pragma once

#include <memory>

class QCoreApplication;

namespace corvid {

// Ends the application's event loop on SIGINT or SIGTERM (Ctrl-C, Ctrl-Break or closing the
// console on Windows), so the server leaves through its ordinary shutdown. The handlers are
// put back as they were when this goes.
class StopSignals {
  public:
    explicit StopSignals(QCoreApplication& app);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace corvid
