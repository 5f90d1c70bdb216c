// The Windows adapters the program serves through: the COM port backend, the port list and
// the settings under the user's registry key.

#include "program/win32_platform.h"

#include <cstdio>

#include "platform/win32/registry_settings.h"
#include "platform/win32/win32_line.h"
#include "platform/win32/win32_port_list.h"

namespace corvid {

namespace {

class RegistryStore final : public win32::SettingsStore {
  public:
    StoredSetting read(std::string_view name) override { return registry.read(name); }
    std::string write(std::string_view name, std::string_view text) override {
        const std::optional<std::string> failure =
            registry.write({SettingWrite{name, std::string(text)}});
        return failure.value_or(std::string());
    }

  private:
    RegistrySettings registry;
};

}  // namespace

Win32Platform makeWin32Platform() {
    Win32Platform platform;
    auto serial = std::make_unique<Win32Line>();
    // A connection taken, refused or gone while listening: a line on the console, if any.
    serial->setNotice([](const std::string& line) {
        std::fprintf(stderr, "corvid-server: %s\n", line.c_str());
        std::fflush(stderr);
    });
    platform.arrivals = serial.get();
    platform.serial = std::move(serial);
    platform.listPorts = [] {
        std::vector<win32::ListedComPort> listed;
        for (const Win32ListedPort& port : listWin32Ports()) {
            listed.push_back({port.name, port.description});
        }
        return listed;
    };
    platform.settings = std::make_unique<RegistryStore>();
    return platform;
}

}  // namespace corvid
