#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/packet.h"

namespace corvid::testing {

// Requests, replies and track blocks as the bytes on the line.
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const CommandPacket& p) {
    return {p.bytes.begin(), p.bytes.end()};
}
inline Bytes packetBytes(std::string_view letters, std::uint16_t p1, std::uint16_t p2) {
    return bytesOf(CommandPacket::make(letters, p1, p2));
}
// "WRIT" gives a write request, "READ" a read request; no other request names a track.
inline TrackCommand trackCommandFor(std::string_view letters) {
    if (letters != "WRIT" && letters != "READ") {
        throw std::invalid_argument("not a track request: " + std::string(letters));
    }
    return letters == "WRIT" ? TrackCommand::Write : TrackCommand::Read;
}
inline Bytes trackPacket(std::string_view letters, int drive, int track, int length) {
    return bytesOf(encodeTrackRequest(trackCommandFor(letters),
                                      {.driveNum = drive, .trackNum = track, .trackLen = length}));
}
inline Bytes blockOf(Bytes data) {
    const std::array<std::uint8_t, 2> sum = blockChecksumBytes(data);
    data.insert(data.end(), sum.begin(), sum.end());
    return data;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace corvid::testing
