#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "core/protocol/serial_port.h"

namespace corvid::testing {

// A clock the test moves by hand.
class FakeClock {
  public:
    using duration = std::chrono::milliseconds;
    duration now() const { return current; }
    void advance(duration by) { current += by; }
    void advanceTo(duration at) {
        if (at > current) {
            current = at;
        }
    }

  private:
    duration current{0};
};

// An in-memory serial line: bytes arrive in the chunks and at the moments the test says, every
// write is recorded, and the data-phase read runs on the fake clock, so a 5000 ms time-out
// costs no real time.
class ScriptedPort final : public SerialPort {
  public:
    explicit ScriptedPort(FakeClock& clock) : clock(clock) {}

    // Bytes that have arrived by now.
    void arrive(std::span<const std::uint8_t> bytes) { arriveAt(clock.now(), bytes); }
    void arrive(std::initializer_list<std::uint8_t> bytes) { arrive(std::span(bytes)); }
    // Bytes that arrive once the clock reaches `at`.
    void arriveAt(FakeClock::duration at, std::span<const std::uint8_t> bytes);
    void arriveAfter(FakeClock::duration delay, std::span<const std::uint8_t> bytes) {
        arriveAt(clock.now() + delay, bytes);
    }

    void setOpen(bool open) { opened = open; }

    bool isOpen() const override { return opened; }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override;
    std::size_t readWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) override;
    void write(std::span<const std::uint8_t> data) override;

    // Every write, in order.
    const std::vector<std::vector<std::uint8_t>>& writes() const { return written; }
    // Every write joined into one stream.
    std::vector<std::uint8_t> sent() const;
    void clearWrites() {
        written.clear();
        writtenAt.clear();
    }
    // When the first byte still queued arrives (or arrived); empty when none is queued.
    std::optional<FakeClock::duration> nextArrivalAt() const {
        return incoming.empty() ? std::nullopt : std::optional(incoming.front().at);
    }
    // When each write was made, on the fake clock, in the order of writes().
    const std::vector<FakeClock::duration>& writeTimes() const { return writtenAt; }
    // Bytes still queued, arrived or not.
    std::size_t queued() const { return incoming.size(); }
    // Forgets what is still queued, as a line does when its port is opened afresh.
    void dropQueued() { incoming.clear(); }
    // When each data-phase read began and ended, on the fake clock.
    struct TimedRead {
        FakeClock::duration began;
        FakeClock::duration ended;
        std::size_t asked;
        std::size_t got;
    };
    const std::vector<TimedRead>& dataReads() const { return timedReads; }

  private:
    struct Byte {
        FakeClock::duration at;
        std::uint8_t value;
    };
    FakeClock& clock;
    bool opened = true;
    std::deque<Byte> incoming;
    std::vector<std::vector<std::uint8_t>> written;
    std::vector<FakeClock::duration> writtenAt;
    std::vector<TimedRead> timedReads;
};

}  // namespace corvid::testing
