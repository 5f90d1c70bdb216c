#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvid {

struct RelayOptions {
    // The line's rate; ten bits a byte in each direction.
    std::int32_t baudRate = 403200;
    // False: bytes go through as fast as the descriptors take them.
    bool paced = true;
    // Arrived bytes are handed on at the latest when this many are ready, or when the last
    // byte of a burst has arrived: about what a serial adapter's receive FIFO does. Smaller is
    // closer to the line's own timing and costs more wake-ups.
    std::size_t chunkBytes = 16;
    // A USB serial adapter on the server's side, with this latency timer: bytes towards the
    // server are held until a USB packet is full or the timer runs out, and both ways move
    // only at the bus's 1 ms frames. None: the server's end is a plain serial port. Paced only.
    std::optional<std::chrono::milliseconds> adapterLatency;
};

// Copies bytes both ways between two descriptors (the leaders of two pseudo-terminals), each
// direction on its own line timing: full duplex, as a serial cable is. With an adapter, `b` is
// the server's end, behind it. Returns when `stop` is
// set (looked at least every 50 ms) or an end fails; the text says why, empty after a stop.
std::string runRelay(int a, int b, const RelayOptions& options, const std::atomic<bool>& stop);

}  // namespace corvid
