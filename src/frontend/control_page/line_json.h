#pragma once

// The line's counters as the page's JSON carries them. Pure; called on the session's thread,
// where the counters live.

#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "core/session/drive_control.h"
#include "core/session/line_counters.h"
#include "frontend/control_page/counter_clock.h"

namespace corvid::control {

// {"packets": {"read": N, ...}, "total": N,
//  "faults": {"bad_checksum": {"count": N, "last": MS or null}, ...},
//  "lastFault": MS or null, "bytes": {"received": N, "sent": N}}
boost::json::object lineJson(const LineCounters& counters, const CounterClock& clock);

// One character a track, for `tracks` tracks (at most kMappedTracks): "." untouched since
// the mount, "r" only read, "w" written since the mount but not since the last checkpoint,
// "1" to "9" written that many times since it (9 for nine or more).
std::string trackMap(const DriveCounters& counts, std::int32_t tracks);

// {"reads": N, "writes": N, "tracksRead": N, "tracksWritten": N,
//  "tracksWrittenSinceCheckpoint": N, "lastTrack": T or null, "lastWasWrite": B, "map": "..."}
boost::json::object driveCountersJson(const DriveCounters& counts, std::int32_t tracks);

// The counters `control` keeps, with the clocks to tell their times by now.
LineView lineViewOf(const DriveControl& control);

// What the live view pushes as the line moves ("event: line"): {"line": {...} as lineJson,
// "drives": [{"drive", "reads", "writes", "lastTrack", "lastWasWrite", "tracksRead",
// "tracksWritten", "tracksWrittenSinceCheckpoint", "map"}, ...]} for each loaded drive; "map"
// only when it differs from the last one pushed, as `sent` (kept by the caller) remembers.
struct LinePushMemory {
    std::array<std::string, kDriveSlots> maps;
};
std::string lineEventJson(const DriveControl& control, LinePushMemory& sent);

// The tracks a drive's map shows for an image of this size: the gauge's range.
std::int32_t mappedTracksFor(std::uint64_t imageBytes);

}  // namespace corvid::control
