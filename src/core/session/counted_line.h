#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/protocol/serial_device.h"
#include "core/protocol/serial_port.h"
#include "core/protocol/service_events.h"
#include "core/session/line_counters.h"
#include "core/session/session_events.h"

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

// The one relay of the drive service's events: counts what it reports, passes each event on,
// then says what changed. A refused "WRIT" and a written track are known from the reply, read
// against the request that came before it. A command packet is stamped with its time, and the
// line (a connection that drops a peer that never speaks) hears of it.
class CountingEvents final : public ServiceEvents {
  public:
    using Clock = std::function<LineCounters::Time()>;
    using Changed = std::function<void(SessionChange)>;

    // `clock` stamps the faults and the packets; it is read only when one comes. `line` and
    // `changed` may be left out where nothing listens.
    CountingEvents(ServiceEvents& next, LineCounters& counters, Clock clock,
                   SerialDevice* line = nullptr, Changed changed = {})
        : next(next),
          counters(counters),
          clock(std::move(clock)),
          line(line),
          changed(std::move(changed)) {}

    // When the last command packet arrived, on the clock; empty before the first.
    std::optional<LineCounters::Time> lastPacketAt() const { return lastPacket; }

    void showPortError(std::string_view message) override { next.showPortError(message); }
    void packetReceived(const CommandPacket& packet) override;
    void packetDropped(DropReason reason, std::span<const std::uint8_t> bytes) override;
    void replySent(std::string_view letters, std::uint16_t param1) override;
    void trackSent(const TrackRequest& request) override;
    void readUnanswered(const TrackRequest& request, SilentRead why) override;
    void writeRefused(const TrackRequest& request, RefusedWrite why) override;
    void historyStopped(std::string_view line) override { next.historyStopped(line); }

  private:
    void notify(SessionChange change) {
        if (changed) {
            changed(change);
        }
    }

    ServiceEvents& next;
    LineCounters& counters;
    Clock clock;
    SerialDevice* line = nullptr;
    Changed changed;
    std::optional<LineCounters::Time> lastPacket;
    // The "WRIT" being served, and whether its refusal was said to be for protection.
    TrackRequest write{};
    bool refusedProtected = false;
};

}  // namespace corvid
