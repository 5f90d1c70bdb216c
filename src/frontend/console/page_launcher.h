#pragma once

#include <memory>

#include "frontend/console/console_host.h"

namespace corvid {

class ControlPage;

// The control page for the console server, on builds that have one. Its address (and a token
// made for it) are printed on stdout as it starts.
class ConsolePageLauncher final : public ControlPageLauncher {
  public:
    ConsolePageLauncher();
    ~ConsolePageLauncher() override;
    ConsolePageLauncher(const ConsolePageLauncher&) = delete;
    ConsolePageLauncher& operator=(const ConsolePageLauncher&) = delete;

    bool start(const ServerOptions& options, DriveControl& drives, SessionDispatch dispatch,
               std::string& error) override;
    void stop() override;

  private:
    std::unique_ptr<ControlPage> page;
};

}  // namespace corvid
