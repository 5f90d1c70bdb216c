#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/protocol/serial_port.h"

namespace corvid {

// How long the data phase of an accepted write waits for a block of `bytes` on a line at
// `baudRate`: the 5000 ms of the dataTimeouts profile, or twice the block's own time on the
// line (ten bits a byte), to the next millisecond, where that is longer. At 9600 baud an
// 8194-byte block takes 8.5 s, so 5000 ms alone could never take it; from 32776 baud up no
// block needs more than 5000 ms, so fast lines keep it. A rate not known (0) keeps it too.
constexpr std::chrono::milliseconds dataPhaseLength(std::size_t bytes, std::int32_t baudRate) {
    if (baudRate <= 0) {
        return dataTimeouts;
    }
    const auto baud = static_cast<std::uint64_t>(baudRate);
    const std::uint64_t twiceOnLineMs = (std::uint64_t{bytes} * 2 * 10 * 1000 + baud - 1) / baud;
    return std::max(dataTimeouts,
                    std::chrono::milliseconds(static_cast<std::int64_t>(twiceOnLineMs)));
}

}  // namespace corvid
