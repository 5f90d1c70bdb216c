#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "core/protocol/serial_port.h"
#include "core/protocol/service_events.h"
#include "core/session/line_counters.h"

namespace corvid {

// Counts the bytes a port moves each way and passes every call on unchanged.
class CountingPort final : public SerialPort {
  public:
    CountingPort(SerialPort& port, LineCounters& counters) : port(port), counters(counters) {}

    bool isOpen() const override { return port.isOpen(); }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override {
        const std::size_t got = port.readAvailable(buf);
        counters.received(got);
        return got;
    }
    std::size_t readWithin(std::span<std::uint8_t> buf,
                           std::chrono::milliseconds timeout) override {
        const std::size_t got = port.readWithin(buf, timeout);
        counters.received(got);
        return got;
    }
    void write(std::span<const std::uint8_t> data) override {
        port.write(data);
        counters.sent(data.size());
    }

  private:
    SerialPort& port;
    LineCounters& counters;
};

// Counts what the drive service reports, then passes each event on. A refused "WRIT" and a
// written track are known from the reply, read against the request that came before it.
class CountingEvents final : public ServiceEvents {
  public:
    using Clock = std::function<LineCounters::Time()>;

    // `clock` stamps the faults; it is read only when one happens.
    CountingEvents(ServiceEvents& next, LineCounters& counters, Clock clock)
        : next(next), counters(counters), clock(std::move(clock)) {}

    void showPortError(std::string_view message) override { next.showPortError(message); }
    void packetReceived(const CommandPacket& packet) override;
    void packetDropped(DropReason reason, std::span<const std::uint8_t> bytes) override;
    void replySent(std::string_view letters, std::uint16_t param1) override;
    void trackSent(const TrackRequest& request) override;
    void readUnanswered(const TrackRequest& request, SilentRead why) override;
    void writeRefused(const TrackRequest& request, RefusedWrite why) override;
    void historyStopped(std::string_view line) override { next.historyStopped(line); }

  private:
    ServiceEvents& next;
    LineCounters& counters;
    Clock clock;
    // The "WRIT" being served, and whether its refusal was said to be for protection.
    TrackRequest write{};
    bool refusedProtected = false;
};

}  // namespace corvid
