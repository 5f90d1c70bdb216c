#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "controller/boot_demo.h"

namespace corvid {

class SerialPort;

// The demo's sample disk in a scratch folder of its own; the folder goes with this.
class DemoDisk {
  public:
    DemoDisk();
    ~DemoDisk();
    DemoDisk(const DemoDisk&) = delete;
    DemoDisk& operator=(const DemoDisk&) = delete;

    // Empty when the disk is ready; otherwise why it is not.
    const std::string& error() const { return failure; }
    const std::filesystem::path& image() const { return imagePath; }

  private:
    std::filesystem::path folder;
    std::filesystem::path imagePath;
    std::string failure;
};

// The simulated controller booting from the demo disk on a thread of its own, so it runs
// beside whichever event loop serves it.
class DemoController {
  public:
    explicit DemoController(SerialPort& port) : controller(port, pacer) {}
    ~DemoController() { stop(); }
    DemoController(const DemoController&) = delete;
    DemoController& operator=(const DemoController&) = delete;

    void start();
    void stop();

  private:
    StoppablePacer pacer;
    Controller controller;
    BootDemo demo{controller, pacer};
    std::thread thread;
};

// What the demo prints first: the disk, the line it runs over and how to stop it.
std::string demoBanner(std::string_view line, std::string_view stopKeys, bool headless);

}  // namespace corvid
