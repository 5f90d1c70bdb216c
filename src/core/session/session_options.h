#pragma once

#include <cstdint>

#include "core/images/image_history.h"

namespace corvid {

// How a session serves, as the run chose it.
struct SessionOptions {
    // Flush each written track to stable storage before its status goes out.
    bool syncWrites = false;
    // Serve a packet as soon as its last byte is read instead of at the next tick.
    bool lowLatency = false;
    // Every image mounted for writing keeps an undo history of at most this many bytes.
    bool keepHistory = true;
    std::uint64_t historyLimitBytes = kDefaultHistoryLimitBytes;
};

}  // namespace corvid
