#pragma once

#include <cstdint>

#include "core/session/line_counters.h"

namespace corvid::control {

// When the counters' times happened: the session's clock now, and the time of day then.
struct CounterClock {
    LineCounters::Time sessionNow{};
    std::int64_t unixMsNow = 0;

    std::int64_t unixMsOf(LineCounters::Time at) const;
};

// The line's counters as a reply shows them; no counters, nothing shown.
struct LineView {
    const LineCounters* counters = nullptr;
    CounterClock clock;
};

}  // namespace corvid::control
