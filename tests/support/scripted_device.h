#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/protocol/serial_device.h"
#include "core/session/serving_session.h"
#include "scripted_port.h"

namespace corvid::testing {

// An openable port over a scripted line: opens succeed unless the name is in `failing`, every
// open is written down, and the test says when the open port is lost. A test whose line
// answers what is sent, or carries something that depends on the rate, says so in `onOpen`
// and `onWrite`.
class ScriptedDevice final : public SerialDevice {
  public:
    explicit ScriptedDevice(ScriptedPort& port) : scripted(port) { scripted.setOpen(false); }

    PortOpenResult open(const std::string& name, std::int32_t baudRate) override {
        close();
        opens.push_back({name, baudRate});
        PortOpenResult result = answer;
        if (failing.contains(name)) {
            return failure;
        }
        scripted.setOpen(true);
        if (onOpen) {
            onOpen(opens.back());
        }
        return result;
    }
    void close() override {
        if (scripted.isOpen()) {
            ++closes;
        }
        scripted.setOpen(false);
        isLost = false;
    }
    bool lost() override { return scripted.isOpen() && isLost; }

    // What an open that succeeds answers: the driver's low-latency answer, the rate it set.
    PortOpenResult answer;

    // The open port fails for good, as a pulled adapter does.
    void pullOut() { isLost = true; }

    bool isOpen() const override { return scripted.isOpen(); }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override {
        return isLost ? 0 : scripted.readAvailable(buf);
    }
    std::size_t readWithin(std::span<std::uint8_t> buf,
                           std::chrono::milliseconds timeout) override {
        return isLost ? 0 : scripted.readWithin(buf, timeout);
    }
    void write(std::span<const std::uint8_t> data) override {
        if (!isLost && scripted.isOpen()) {
            scripted.write(data);
            if (onWrite) {
                onWrite(data);
            }
        }
    }

    struct Open {
        std::string name;
        std::int32_t baudRate;
        bool operator==(const Open&) const = default;
    };
    std::vector<Open> opens;
    std::set<std::string> failing;
    // What an open of a name in `failing` gives.
    PortOpenResult failure = notFound();
    int closes = 0;
    std::function<void(const Open&)> onOpen;
    std::function<void(std::span<const std::uint8_t>)> onWrite;

  private:
    static PortOpenResult notFound() {
        PortOpenResult result;
        result.failure = PortOpenResult::Failure::Open;
        result.reason = "No such file or directory";
        result.notFound = true;
        return result;
    }

    ScriptedPort& scripted;
    bool isLost = false;
};

// Runs a session's loop as a front end would, up to `until` on the fake clock: wakes it
// whenever it asks, and leaves the clock at the last wake. Returns the times of the ticks.
inline std::vector<std::chrono::milliseconds> runSessionUntil(ServingSession& session,
                                                              FakeClock& clock,
                                                              std::chrono::milliseconds until) {
    std::vector<std::chrono::milliseconds> ticks;
    while (const std::optional<ServingSession::Time> at = session.nextWakeAt()) {
        if (*at > until) {
            break;
        }
        clock.advanceTo(std::chrono::duration_cast<std::chrono::milliseconds>(*at));
        const bool tickDue = session.ticking() && session.nextWakeAt() == *at;
        session.wake();
        if (tickDue) {
            ticks.push_back(clock.now());
        }
    }
    return ticks;
}

}  // namespace corvid::testing
