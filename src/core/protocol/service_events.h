#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/protocol/packet.h"

namespace corvid {

// Why received bytes were dropped without an answer.
enum class DropReason : std::uint8_t {
    BadChecksum,     // ten bytes whose checksum field does not match
    UnknownCommand,  // a valid packet whose letters name no request
    CutByQuietPoll,  // part of a packet, then a poll that found nothing
};

// Why a valid "READ" got no track block.
enum class SilentRead : std::uint8_t { EmptySlot, TooLong, ShortImage };

// Why a "WRIT" to a loaded drive was refused although its length could be served.
enum class RefusedWrite : std::uint8_t { WriteProtected };

// What the drive service tells the outside world. Only showPortError is part of serving;
// the rest lets a trace follow the line and does nothing by default.
class ServiceEvents {
  public:
    virtual ~ServiceEvents() = default;

    // Reports the one port error message (a window shows it once the tick has returned).
    virtual void showPortError(std::string_view message) = 0;

    virtual void packetReceived(const CommandPacket&) {}
    virtual void packetDropped(DropReason, std::span<const std::uint8_t>) {}
    // A "STAT", "WRIT" or "WSTA" reply went out with this first parameter.
    virtual void replySent(std::string_view, std::uint16_t) {}
    virtual void trackSent(const TrackRequest&) {}
    virtual void readUnanswered(const TrackRequest&, SilentRead) {}
    // Comes before the "WRIT" reply that refuses the write.
    virtual void writeRefused(const TrackRequest&, RefusedWrite) {}
    // An image's history could not be kept (a full disk, say): its checkpoints were dropped
    // and serving goes on. The whole line to show, with the system's text.
    virtual void historyStopped(std::string_view) {}
};

inline constexpr std::string_view kPortErrorMessage =
    "COM Port error. Baud rate may not be supported.";

}  // namespace corvid
