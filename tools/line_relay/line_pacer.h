#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvid {

// The timing of one direction of a serial line: bytes handed to it go out one after another at
// the line's rate, ten bits a byte (start, eight data bits, stop), and a byte counts as
// arrived once its last bit would have. It is a token bucket that is empty at rest: tokens
// accrue at the byte rate only while bytes wait, so a line that was idle gives no burst.
// Pure arithmetic on a time the caller brings (a monotonic clock), so it is tested without
// waiting.
class LinePacer {
  public:
    using Time = std::chrono::nanoseconds;

    explicit LinePacer(std::int32_t baudRate);

    // `bytes` are handed to the line at `now`; they follow whatever is still on it.
    void enqueue(std::size_t bytes, Time now);
    // Bytes that have crossed the line by `now` and were not taken yet.
    std::size_t arrived(Time now) const;
    // Takes `bytes` of those that have arrived (at most arrived(now)).
    void take(std::size_t bytes);
    // Bytes on the line or arrived and not taken.
    std::size_t waiting() const { return carried + (runBytes - runTaken); }
    // When the next `count` waiting bytes (at most all of them) will have arrived; a time in the
    // past when they already have. Only meaningful while waiting() > 0.
    Time arrivalOf(std::size_t count) const;

    std::int32_t baudRate() const { return baud; }
    // The line's capacity in one direction.
    double bytesPerSecond() const { return baud / 10.0; }

  private:
    // Time from the start of a run of back-to-back bytes until `bytes` of it have arrived.
    Time runTime(std::uint64_t bytes) const;
    // Bytes of the current run that have arrived by `now`.
    std::uint64_t runArrived(Time now) const;

    std::int32_t baud = 1;
    // The current run of back-to-back bytes: when its first bit went out and how many bytes it
    // holds, of which runTaken were taken.
    Time runStart{0};
    std::uint64_t runBytes = 0;
    std::uint64_t runTaken = 0;
    // Arrived bytes of earlier runs, not taken yet.
    std::uint64_t carried = 0;
};

}  // namespace corvid
