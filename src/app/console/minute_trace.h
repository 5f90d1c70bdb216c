#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/session/line_counters.h"
#include "core/session/session_events.h"

namespace corvid {

class ServingSession;

// The counters that summary lines show, small enough to keep a copy of each minute's start.
struct LineTotals {
    std::array<std::uint64_t, kPacketCounts> packets{};
    std::array<std::uint64_t, kLineFaults> faults{};
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;

    static LineTotals of(const LineCounters& counters);
    // What came between `earlier` and this.
    LineTotals since(const LineTotals& earlier) const;
    std::uint64_t faultTotal() const;
};

// "1200 packets (read 1000, write 150, stat 50), 2301 bytes in, 160203 out; faults: none" or
// "...; faults: bad_checksum 2, bad_block 1".
std::string describeTotals(const LineTotals& totals);

// The trace's minute lines: the first fault after a quiet spell starts a minute on the
// session's clock, and when it ends one line says what the line did in it. A minute without a
// fault says nothing, and nothing wakes the loop for it. Passes every event on to `inner`.
class MinuteTrace final : public PassingEvents {
  public:
    using Clock = std::function<std::chrono::milliseconds()>;

    // `trace` may be null: then nothing is printed and no minute is kept. `timeOfDay` stamps
    // each line as the trace's other lines are.
    MinuteTrace(SessionEvents& inner, std::FILE* trace, Clock timeOfDay)
        : PassingEvents(inner), trace(trace), timeOfDay(std::move(timeOfDay)) {}

    // The session whose counters and clock the minutes follow; its events come through here.
    void attach(ServingSession& served);

    void packetDropped(DropReason reason, std::span<const std::uint8_t> bytes) override {
        PassingEvents::packetDropped(reason, bytes);
        faultSeen();
    }
    void replySent(std::string_view letters, std::uint16_t param1) override;
    void readUnanswered(const TrackRequest& request, SilentRead why) override {
        PassingEvents::readUnanswered(request, why);
        faultSeen();
    }

  private:
    void faultSeen();
    void minuteEnded();

    std::FILE* trace = nullptr;
    Clock timeOfDay;
    ServingSession* session = nullptr;
    // The counters when the last minute ended (or at the start), and when the running one began.
    LineTotals quiet;
    LineTotals minuteStart;
    bool minuteRunning = false;
};

}  // namespace corvid
