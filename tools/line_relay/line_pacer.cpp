#include "line_pacer.h"

#include <algorithm>

namespace corvid {

namespace {
// Ten bits a byte: one second carries baud / 10 bytes. Times are in nanoseconds.
constexpr std::uint64_t kBitTimes_ns = 10ull * 1'000'000'000ull;
}  // namespace

LinePacer::LinePacer(std::int32_t baudRate) : baud(std::max<std::int32_t>(baudRate, 1)) {}

LinePacer::Time LinePacer::runTime(std::uint64_t bytes) const {
    // bytes * 1e10 / baud, rounded up, split so that no product overflows on a long run.
    const auto rate = static_cast<std::uint64_t>(baud);
    const std::uint64_t whole = bytes / rate * kBitTimes_ns;
    const std::uint64_t part = ((bytes % rate) * kBitTimes_ns + rate - 1) / rate;
    return Time(static_cast<Time::rep>(whole + part));
}

std::uint64_t LinePacer::runArrived(Time now) const {
    if (now <= runStart) {
        return 0;
    }
    const auto elapsed = static_cast<std::uint64_t>((now - runStart).count());
    const auto rate = static_cast<std::uint64_t>(baud);
    const std::uint64_t done =
        elapsed / kBitTimes_ns * rate + (elapsed % kBitTimes_ns) * rate / kBitTimes_ns;
    return std::min(done, runBytes);
}

void LinePacer::enqueue(std::size_t bytes, Time now) {
    if (bytes == 0) {
        return;
    }
    if (runArrived(now) == runBytes) {
        // The line has gone idle: the new bytes start a run of their own, now.
        carried += runBytes - runTaken;
        runStart = now;
        runBytes = 0;
        runTaken = 0;
    }
    runBytes += bytes;
}

std::size_t LinePacer::arrived(Time now) const {
    return static_cast<std::size_t>(carried + runArrived(now) - runTaken);
}

void LinePacer::take(std::size_t bytes) {
    const std::uint64_t fromCarried = std::min<std::uint64_t>(bytes, carried);
    carried -= fromCarried;
    runTaken = std::min(runBytes, runTaken + (bytes - fromCarried));
}

LinePacer::Time LinePacer::arrivalOf(std::size_t count) const {
    if (count <= carried) {
        return runStart;
    }
    const std::uint64_t inRun = std::min(runTaken + (count - carried), runBytes);
    return runStart + runTime(inRun);
}

}  // namespace corvid
