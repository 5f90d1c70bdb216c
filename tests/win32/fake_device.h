#pragma once

#include <string>
#include <vector>

#include "core/serial/serial_device.h"

namespace corvid::win32 {

// A port that opens when told to and can be made to fail for good.
class FakeDevice final : public SerialDevice {
  public:
    PortOpenResult open(const std::string& name, std::int32_t baudRate) override {
        opens.push_back(name + "@" + std::to_string(baudRate));
        PortOpenResult result;
        if (!opensSucceed) {
            result.failure = PortOpenResult::Failure::Open;
            result.reason = "The system cannot find the file specified";
            return result;
        }
        isOpenNow = true;
        failed = false;
        return result;
    }
    void close() override {
        ++closes;
        isOpenNow = false;
        failed = false;
    }
    bool lost() override { return failed; }
    bool isOpen() const override { return isOpenNow; }
    std::size_t readAvailable(std::span<std::uint8_t>) override { return 0; }
    std::size_t readWithin(std::span<std::uint8_t>, std::chrono::milliseconds) override {
        return 0;
    }
    void write(std::span<const std::uint8_t>) override {}

    std::vector<std::string> opens;
    int closes = 0;
    bool opensSucceed = true;
    bool isOpenNow = false;
    bool failed = false;
};

}  // namespace corvid::win32
