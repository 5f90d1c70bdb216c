/*
 * Turns the session's line and drive counters into the page's JSON. lineJson gathers packet counts
 * by kind, fault counts with their last times, and byte totals. driveCountersJson and trackMap
 * summarise one drive. lineEventJson joins them for each loaded drive and uses LinePushMemory to
 * leave out maps that have not changed. Session time points become Unix milliseconds through a
 * CounterClock taken once per view.
 */
#include "frontend/control_page/line_json.h"

#include <algorithm>
#include <chrono>

#include "core/images/drive_slots.h"

namespace corvid::control {
namespace json = boost::json;

std::int64_t CounterClock::unixMsOf(LineCounters::Time at) const {
    // Subtracts the event's age from the wall time. For example, an age of 1500 ms and unixMsNow
    // 1,000,000 give 998,500; duration_cast truncates any sub-millisecond part.
    return unixMsNow -
           std::chrono::duration_cast<std::chrono::milliseconds>(sessionNow - at).count();
}

namespace {
json::value timeOf(const std::optional<LineCounters::Time>& at, const CounterClock& clock) {
    // A missing time, meaning the event never happened, becomes JSON null.
    return at ? json::value(clock.unixMsOf(*at)) : json::value(nullptr);
}
}  // namespace

json::object lineJson(const LineCounters& counters, const CounterClock& clock) {
    json::object packets;
    for (PacketCount kind : {PacketCount::Read, PacketCount::Write, PacketCount::Stat}) {
        packets[packetCountName(kind)] = counters.packetCount(kind);
    }
    json::object faults;
    // This relies on the LineFault values running from 0 to kLineFaults-1.
    for (std::size_t i = 0; i < kLineFaults; ++i) {
        const auto fault = static_cast<LineFault>(i);
        faults[lineFaultName(fault)] =
            json::object{{"count", counters.faultCount(fault)},
                         {"last", timeOf(counters.lastFault(fault), clock)}};
    }
    return json::object{
        {"packets", std::move(packets)},
        {"total", counters.packetTotal()},
        {"faults", std::move(faults)},
        {"faultTotal", counters.faultTotal()},
        {"lastFault", timeOf(counters.lastFaultOfAny(), clock)},
        {"bytes",
         json::object{{"received", counters.bytesReceived()}, {"sent", counters.bytesSent()}}},
    };
}

std::string trackMap(const DriveCounters& counts, std::int32_t tracks) {
    // A negative track count gives an empty map, and counts above kMappedTracks are capped.
    const auto shown = static_cast<std::size_t>(std::clamp(tracks, 0, kMappedTracks));
    std::string map(shown, '.');
    for (std::size_t t = 0; t < shown; ++t) {
        const std::uint8_t times = counts.writesSinceCheckpoint[t];
        // Writes since the checkpoint win over "w", which wins over "r". For example, 12 writes
        // show as '9'.
        if (times > 0) {
            map[t] = static_cast<char>('0' + std::min<int>(times, 9));
        } else if (counts.writtenSinceMount[t]) {
            map[t] = 'w';
        } else if (counts.readSinceMount[t]) {
            map[t] = 'r';
        }
    }
    return map;
}

json::object driveCountersJson(const DriveCounters& counts, std::int32_t tracks) {
    return json::object{
        {"reads", counts.reads},
        {"writes", counts.writes},
        {"tracksRead", tracksTouched(counts.readSinceMount)},
        {"tracksWritten", tracksTouched(counts.writtenSinceMount)},
        {"tracksWrittenSinceCheckpoint", tracksTouched(counts.writesSinceCheckpoint)},
        {"lastTrack", counts.lastTrack < 0 ? json::value(nullptr) : json::value(counts.lastTrack)},
        {"lastWasWrite", counts.lastWasWrite},
        {"map", trackMap(counts, tracks)},
    };
}

LineView lineViewOf(const DriveControl& control) {
    // The wall clock is read here, alongside control.sessionNow, so both clocks describe about the
    // same instant.
    const auto unixNow = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return LineView{control.lineCounters(), CounterClock{control.sessionNow(), unixNow.count()}};
}

std::string lineEventJson(const DriveControl& control, LinePushMemory& sent) {
    const LineView view = lineViewOf(control);
    // With no counters the event is an empty object.
    if (view.counters == nullptr) {
        return "{}";
    }
    json::array list;
    for (const DriveState& state : control.drives()) {
        // Unloaded drives and slots out of range are skipped; this also keeps the index into
        // sent.maps in bounds.
        if (!state.image || state.drive < 0 || state.drive >= kDriveSlots) {
            continue;
        }
        const auto at = static_cast<std::size_t>(state.drive);
        json::object drive =
            driveCountersJson(view.counters->drive(state.drive), mappedTracksFor(state.bytes));
        drive["drive"] = state.drive;
        // A map is sent again only when it changed: a busy line sends its drives' counts.
        std::string map(drive["map"].as_string());
        if (map == sent.maps[at]) {
            drive.erase("map");
        } else {
            sent.maps[at] = std::move(map);
        }
        list.push_back(std::move(drive));
    }
    return json::serialize(
        json::object{{"line", lineJson(*view.counters, view.clock)}, {"drives", std::move(list)}});
}

std::int32_t mappedTracksFor(std::uint64_t imageBytes) {
    // The +1 turns the highest track index into a count. For example, 76 becomes 77 tracks, still
    // capped at kMappedTracks.
    return std::min(maxTrackForSize(imageBytes) + 1, kMappedTracks);
}

}  // namespace corvid::control
