/*
 * Keeps the trace's per-minute summaries of line faults. LineTotals snapshots a session's counters
 * and subtracts one snapshot from another, and describeTotals renders such a difference as one
 * line. MinuteTrace passes every event on to the inner sink. On a dropped packet, an unanswered
 * read, or a nonzero WRIT or WSTA reply, it sets a one-minute alarm on the session's clock unless
 * one is already running. attach must come first, because faultSeen does nothing without a
 * session. When the alarm fires, the printed line covers traffic since the first fault, and faults
 * since the previous minute ended.
 */
#include "app/console/minute_trace.h"

#include "app/console/console_events.h"
#include "core/session/serving_session.h"

namespace corvid {

namespace {
constexpr std::chrono::minutes kMinute{1};
}  // namespace

LineTotals LineTotals::of(const LineCounters& counters) {
    LineTotals totals;
    for (std::size_t i = 0; i < kPacketCounts; ++i) {
        totals.packets[i] = counters.packetCount(static_cast<PacketCount>(i));
    }
    for (std::size_t i = 0; i < kLineFaults; ++i) {
        totals.faults[i] = counters.faultCount(static_cast<LineFault>(i));
    }
    totals.bytesIn = counters.bytesReceived();
    totals.bytesOut = counters.bytesSent();
    return totals;
}

LineTotals LineTotals::since(const LineTotals& earlier) const {
    // The copy keeps this snapshot's values; each field then loses the earlier value. With
    // unsigned counters, `earlier` must not be the later of the two.
    LineTotals between = *this;
    for (std::size_t i = 0; i < kPacketCounts; ++i) {
        between.packets[i] -= earlier.packets[i];
    }
    for (std::size_t i = 0; i < kLineFaults; ++i) {
        between.faults[i] -= earlier.faults[i];
    }
    between.bytesIn -= earlier.bytesIn;
    between.bytesOut -= earlier.bytesOut;
    return between;
}

std::uint64_t LineTotals::faultTotal() const {
    std::uint64_t total = 0;
    for (const std::uint64_t count : faults) {
        total += count;
    }
    return total;
}

std::string describeTotals(const LineTotals& totals) {
    const std::uint64_t packets = totals.packets[0] + totals.packets[1] + totals.packets[2];
    // The noun follows the count: 1 gives "1 packet (" and 0 or 2 give "0 packets (" or "2 packets
    // (".
    std::string text = std::to_string(packets) + (packets == 1 ? " packet (" : " packets (");
    for (std::size_t i = 0; i < kPacketCounts; ++i) {
        text += (i == 0 ? "" : ", ") + std::string(packetCountName(static_cast<PacketCount>(i))) +
                " " + std::to_string(totals.packets[i]);
    }
    text += "), " + std::to_string(totals.bytesIn) + " bytes in, " +
            std::to_string(totals.bytesOut) + " out; faults: ";
    // `any` puts a separator only between written faults. If every fault count is zero, "none"
    // follows "faults: " instead.
    bool any = false;
    for (std::size_t i = 0; i < kLineFaults; ++i) {
        if (totals.faults[i] != 0) {
            text += (any ? ", " : "") + std::string(lineFaultName(static_cast<LineFault>(i))) +
                    " " + std::to_string(totals.faults[i]);
            any = true;
        }
    }
    return any ? text : text + "none";
}

void MinuteTrace::attach(ServingSession& served) {
    session = &served;
    // The counts at attach are the base for the first minute's faults, so faults from before the
    // trace started are not reported.
    quiet = LineTotals::of(served.counters());
}

void MinuteTrace::replySent(std::string_view letters, std::uint16_t param1) {
    PassingEvents::replySent(letters, param1);
    // Only these two replies with a nonzero param1 count as faults; every other reply is just
    // passed on.
    const bool refused = letters == "WRIT" && param1 != 0;
    const bool failed = letters == "WSTA" && param1 != 0;
    if (refused || failed) {
        faultSeen();
    }
}

void MinuteTrace::faultSeen() {
    // While a minute runs, later faults fall inside its counts anyway, so only one alarm is ever
    // pending.
    if (trace == nullptr || session == nullptr || minuteRunning) {
        return;
    }
    // No fault came since the last minute but the one(s) that start this one, so the faults
    // count from the quiet spell's counts; the traffic counts from now.
    minuteStart = LineTotals::of(session->counters());
    // Traffic counts from the fault, but faults count from the previous minute's end, so the fault
    // that started this minute is included.
    minuteStart.faults = quiet.faults;
    minuteRunning = true;
    // The lambda captures `this`, so this object must outlive the pending alarm.
    session->setAlarm(session->now() + kMinute, [this] { minuteEnded(); });
}

void MinuteTrace::minuteEnded() {
    minuteRunning = false;
    // `quiet` is refreshed first. It is both this minute's end and the fault base for the next
    // minute.
    quiet = LineTotals::of(session->counters());
    const LineTotals minute = quiet.since(minuteStart);
    const std::string stamp = traceTimestamp(timeOfDay());
    std::fprintf(trace, "%s in the last minute: %s\n", stamp.c_str(),
                 describeTotals(minute).c_str());
    // Flushed so each summary reaches the file as soon as the minute ends.
    std::fflush(trace);
}

}  // namespace corvid
