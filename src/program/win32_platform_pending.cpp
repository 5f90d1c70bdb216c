// Until the Win32 COM port backend, the COM port list and the registry store are in the
// build, the program runs without them and says so: no port opens (with a reason naming the
// missing backend), the list is empty, and settings live for one run only. Replace this file
// with one that returns the real adapters.

#include <map>
#include <string>

#include "program/win32_platform.h"

namespace corvid {

namespace {

constexpr const char* kNoBackend = "this build has no COM port backend";

class NoSerialDevice final : public SerialDevice {
  public:
    PortOpenResult open(const std::string&, std::int32_t) override {
        PortOpenResult result;
        result.failure = PortOpenResult::Failure::Open;
        result.reason = kNoBackend;
        return result;
    }
    void close() override {}
    bool lost() override { return false; }
    bool isOpen() const override { return false; }
    std::size_t readAvailable(std::span<std::uint8_t>) override { return 0; }
    std::size_t readWithin(std::span<std::uint8_t>, std::chrono::milliseconds) override {
        return 0;
    }
    void write(std::span<const std::uint8_t>) override {}
};

class RunSettings final : public win32::SettingsStore {
  public:
    StoredSetting read(std::string_view name) override {
        const auto found = values.find(std::string(name));
        if (found == values.end()) {
            return {};
        }
        return {StoredSetting::Kind::Text, found->second};
    }
    std::string write(std::string_view name, std::string_view text) override {
        values[std::string(name)] = std::string(text);
        return {};
    }

  private:
    std::map<std::string, std::string> values;
};

}  // namespace

Win32Platform makeWin32Platform() {
    Win32Platform platform;
    platform.serial = std::make_unique<NoSerialDevice>();
    platform.listPorts = [] { return std::vector<win32::ListedComPort>{}; };
    platform.settings = std::make_unique<RunSettings>();
    return platform;
}

}  // namespace corvid
