#include "usb_adapter.h"

#include <algorithm>

#include "line_pacer.h"

namespace corvid {

UsbAdapter::UsbAdapter(std::chrono::milliseconds latencyTimer)
    : latency(std::max(latencyTimer, std::chrono::milliseconds(1))) {}

UsbAdapter::Time UsbAdapter::nextFrame(Time at) {
    const Time::rep frame = kFrame.count();
    const Time::rep t = std::max<Time::rep>(at.count(), 0);
    return Time((t + frame - 1) / frame * frame);
}

void UsbAdapter::closeGathering(Time readyAt) {
    sent.push_back({gathering.bytes, nextFrame(readyAt)});
    gathering.bytes = 0;
}

void UsbAdapter::received(std::size_t bytes, Time first, Time last) {
    if (bytes == 0) {
        return;
    }
    if (gathering.bytes > 0 && first >= timerEnd()) {
        // The timer ran out before these came: what was gathered went alone.
        closeGathering(timerEnd());
    }
    if (gathering.bytes == 0) {
        gathering.firstAt = first;
    }
    gathering.bytes += std::min(bytes, room());
    if (gathering.bytes == kPacketBytes) {
        closeGathering(std::min(last, timerEnd()));
    }
}

std::size_t UsbAdapter::delivered(Time now) const {
    std::size_t count = 0;
    for (const Packet& packet : sent) {
        if (packet.deliveredAt > now) {
            return count - frontTaken;
        }
        count += packet.bytes;
    }
    if (gathering.bytes > 0 && nextFrame(timerEnd()) <= now) {
        count += gathering.bytes;
    }
    return count - frontTaken;
}

void UsbAdapter::take(std::size_t bytes, Time now) {
    if (gathering.bytes > 0 && nextFrame(timerEnd()) <= now) {
        closeGathering(timerEnd());
    }
    frontTaken += bytes;
    while (!sent.empty() && frontTaken >= sent.front().bytes) {
        frontTaken -= sent.front().bytes;
        sent.pop_front();
    }
}

std::optional<UsbAdapter::Time> UsbAdapter::nextDelivery() const {
    if (!sent.empty()) {
        return sent.front().deliveredAt;
    }
    if (gathering.bytes > 0) {
        return nextFrame(timerEnd());
    }
    return std::nullopt;
}

void gatherFromLine(LinePacer& line, UsbAdapter& adapter, UsbAdapter::Time at) {
    for (std::size_t arrived = line.arrived(at); arrived > 0; arrived = line.arrived(at)) {
        const UsbAdapter::Time first = line.arrivalOf(1);
        // The packet these join: the one gathered, or a new one whose timer starts with them.
        std::optional<UsbAdapter::Time> end = adapter.timerRunsOut();
        if (!end || *end <= first) {
            end = first + adapter.latencyTimer();
        }
        // Only those that came before its timer ran out join it.
        // The first byte always joins, so every turn takes one at least.
        const std::size_t piece =
            std::max<std::size_t>(1, std::min({arrived, adapter.room(), line.arrived(*end)}));
        adapter.received(piece, first, line.arrivalOf(piece));
        line.take(piece);
    }
}

}  // namespace corvid
