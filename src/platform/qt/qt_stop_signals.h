#pragma once

#include <QSocketNotifier>

#include <memory>

#include "platform/posix/stop_signals.h"

class QCoreApplication;

namespace corvid {

// Ends the application's event loop on SIGINT or SIGTERM, so the program leaves through its
// ordinary shutdown.
class QuitOnStopSignals {
  public:
    explicit QuitOnStopSignals(QCoreApplication& app);

  private:
    StopSignals caught;
    std::unique_ptr<QSocketNotifier> notifier;
};

}  // namespace corvid
