/*
 * Queues incoming bytes with the fake-clock time at which each can be read, and serves reads and
 * records writes against that clock. readAvailable takes only bytes already due. readWithin moves
 * the clock forward to each byte it takes and, when the buffer stays short, to its deadline, so a
 * timeout costs only fake time. A closed port reads nothing and records no writes.
 */
#include "scripted_port.h"

#include <algorithm>

namespace corvid::testing {

void ScriptedPort::arriveAt(FakeClock::duration at, std::span<const std::uint8_t> bytes) {
    // Bytes keep their order on the line: nothing overtakes what was queued before it.
    if (!incoming.empty()) {
        // Queueing bytes at 50 behind bytes due at 100 makes the new bytes due at 100 as well.
        at = std::max(at, incoming.back().at);
    }
    for (const std::uint8_t b : bytes) {
        incoming.push_back({at, b});
    }
}

std::size_t ScriptedPort::readAvailable(std::span<std::uint8_t> buf) {
    if (!opened) {
        return 0;
    }
    std::size_t n = 0;
    // Queued times never decrease, so stopping at the first byte not yet due leaves no due byte
    // behind it.
    while (n < buf.size() && !incoming.empty() && incoming.front().at <= clock.now()) {
        buf[n++] = incoming.front().value;
        incoming.pop_front();
    }
    return n;
}

std::size_t ScriptedPort::readWithin(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) {
    const FakeClock::duration began = clock.now();
    const FakeClock::duration deadline = began + timeout;
    std::size_t n = 0;
    if (opened) {
        while (n < buf.size() && !incoming.empty() && incoming.front().at <= deadline) {
            // Reading from time 0 bytes due at 30 and 40 leaves the clock at 40.
            clock.advanceTo(incoming.front().at);
            buf[n++] = incoming.front().value;
            incoming.pop_front();
        }
    }
    // Only a short read waits out the full timeout; a full read ends at its last byte's time.
    if (n < buf.size()) {
        clock.advanceTo(deadline);
    }
    // Every call is recorded, including one on a closed port, which only moves the clock to the
    // deadline.
    timedReads.push_back({began, clock.now(), buf.size(), n});
    return n;
}

void ScriptedPort::write(std::span<const std::uint8_t> data) {
    if (opened) {
        written.emplace_back(data.begin(), data.end());
        writtenAt.push_back(clock.now());
    }
}

std::vector<std::uint8_t> ScriptedPort::sent() const {
    std::vector<std::uint8_t> all;
    for (const auto& w : written) {
        all.insert(all.end(), w.begin(), w.end());
    }
    return all;
}

}  // namespace corvid::testing
