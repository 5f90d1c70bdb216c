/*
 * Stands in for a serial port: every open attempt is logged, reads drain the `incoming` queue and
 * writes pile up in `sent`. Tests script failures by clearing `opensSucceed` or setting `failed`.
 */
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/serial/serial_device.h"

namespace corvid::win32 {

// A port that opens when told to and can be made to fail for good.
class FakeDevice final : public SerialDevice {
  public:
    // The attempt is logged as "name@rate" before its outcome is decided, so failed attempts
    // appear in `opens` too. A failed open leaves `isOpenNow` unchanged, so an earlier successful
    // open still reports as open.
    PortOpenResult open(const std::string& name, std::int32_t baudRate) override {
        opens.push_back(name + "@" + std::to_string(baudRate));
        PortOpenResult result;
        if (!opensSucceed) {
            result.failure = PortOpenResult::Failure::Open;
            result.reason = "The system cannot find the file specified";
            return result;
        }
        isOpenNow = true;
        // A successful open or a close clears `failed`, so `lost()` reports a failure only until
        // the next open or close.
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
    // The controller's side: bytes queued in `incoming` arrive in order, replies collect in
    // `sent`.
    std::size_t readAvailable(std::span<std::uint8_t> into) override { return take(into); }
    // The timeout is ignored: it returns whatever is queued at once, possibly 0 bytes.
    std::size_t readWithin(std::span<std::uint8_t> into, std::chrono::milliseconds) override {
        return take(into);
    }
    void write(std::span<const std::uint8_t> bytes) override {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }

    std::vector<std::uint8_t> incoming;
    std::vector<std::uint8_t> sent;
    std::vector<std::string> opens;
    int closes = 0;
    bool opensSucceed = true;
    bool isOpenNow = false;
    bool failed = false;

  private:
    // Copies as many queued bytes as fit and drops them from the front of the queue. For example,
    // 3 bytes queued into a 2-byte span return 2 and leave 1 queued. An empty queue or an empty
    // span returns 0.
    std::size_t take(std::span<std::uint8_t> into) {
        const std::size_t count = std::min(into.size(), incoming.size());
        std::copy_n(incoming.begin(), count, into.begin());
        incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(count));
        return count;
    }
};

}  // namespace corvid::win32
