#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace corvid {

// The timing of a USB serial adapter between the line and the computer, as its chip keeps it:
// bytes from the line gather in the chip until a USB packet is full (62 bytes, the 64 less two
// status bytes) or its latency timer, started by the packet's first byte, runs out; and the
// bus moves data both ways only at its 1 ms frames. Pure arithmetic on a time the caller brings,
// so it is tested without waiting.
class UsbAdapter {
  public:
    using Time = std::chrono::nanoseconds;
    static constexpr std::size_t kPacketBytes = 62;
    static constexpr Time kFrame = std::chrono::milliseconds(1);

    explicit UsbAdapter(std::chrono::milliseconds latencyTimer);

    Time latencyTimer() const { return latency; }
    // Towards the computer: how many more bytes the packet being gathered takes.
    std::size_t room() const { return kPacketBytes - gathering.bytes; }
    // `bytes` (1 to room()) came off the line, the first at `first`, the last at `last`; in the
    // order of time, never before what came earlier.
    void received(std::size_t bytes, Time first, Time last);
    // When the packet being gathered is sent though not full; none while none is gathered.
    // Bytes that come off the line from then on start a packet of their own.
    std::optional<Time> timerRunsOut() const {
        return gathering.bytes > 0 ? std::optional<Time>(timerEnd()) : std::nullopt;
    }
    // Bytes that have reached the computer by `now` and were not taken yet.
    std::size_t delivered(Time now) const;
    // Takes `bytes` of those (at most delivered(now)).
    void take(std::size_t bytes, Time now);
    // When the next bytes reach the computer; none while the chip holds nothing. In the past
    // when they have already.
    std::optional<Time> nextDelivery() const;

    // Towards the line: bytes the computer writes at `at` reach the chip at the next frame.
    static Time nextFrame(Time at);

  private:
    struct Packet {
        std::size_t bytes = 0;
        // The frame that carries it.
        Time deliveredAt{0};
    };
    // The packet being gathered is sent once full or once its timer runs out.
    Time timerEnd() const { return gathering.firstAt + latency; }
    void closeGathering(Time readyAt);

    Time latency{0};
    std::deque<Packet> sent;
    struct {
        std::size_t bytes = 0;
        Time firstAt{0};
    } gathering;
    // Bytes of the front packet (or of the gathering one, once its timer ran out) taken.
    std::size_t frontTaken = 0;
};

class LinePacer;

// Hands what has come off `line` by `at` to the adapter's chip, split where a packet fills or
// its timer runs out, each piece with the moments its first and last bytes came.
void gatherFromLine(LinePacer& line, UsbAdapter& adapter, UsbAdapter::Time at);

}  // namespace corvid
