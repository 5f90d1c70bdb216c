#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/protocol/packet.h"

namespace corvid::testing {

// Requests, replies and track blocks as the bytes on the line.
using Bytes = std::vector<std::uint8_t>;

inline Bytes packetBytes(std::string_view letters, std::uint16_t p1, std::uint16_t p2) {
    const CommandPacket p = CommandPacket::make(letters, p1, p2);
    return {p.bytes.begin(), p.bytes.end()};
}
inline Bytes trackPacket(std::string_view letters, int drive, int track, int length) {
    return packetBytes(letters, static_cast<std::uint16_t>((drive << 12) | track),
                       static_cast<std::uint16_t>(length));
}
inline Bytes blockOf(Bytes data) {
    const std::uint16_t sum = BlockChecksum(data);
    data.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    data.push_back(static_cast<std::uint8_t>(sum >> 8));
    return data;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace corvid::testing
