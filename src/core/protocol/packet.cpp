/*
 * Builds and checks the 10-byte command packets and the checksummed track blocks sent on the line.
 * A packet carries its fields little-endian, followed by a 16-bit sum of its first eight bytes. A
 * track block ends with the low and then the high byte of the 16-bit sum of its data. The decoders
 * and encoders use matching masks to pack drive, track, length and head status into the two
 * parameter words.
 */
#include "core/protocol/packet.h"

#include <algorithm>

#include "core/protocol/serial_port.h"

namespace corvid {

std::uint16_t PacketChecksum(std::span<const std::uint8_t, 8> bytes) {
    std::uint16_t sum = 0;
    for (const std::uint8_t b : bytes) {
        sum = static_cast<std::uint16_t>(sum + b);
    }
    return sum;
}

std::uint16_t BlockChecksum(std::span<const std::uint8_t> data) {
    // The sum is kept in 32 bits and cut to 16 at the end, which gives the same modulo-65536
    // result as wrapping at each step.
    std::uint32_t sum = 0;
    for (const std::uint8_t b : data) {
        sum += b;
    }
    return static_cast<std::uint16_t>(sum & 0xFFFFu);
}

bool BlockChecksumMatches(std::span<const std::uint8_t> block) {
    if (block.size() < 2) {
        return false;
    }
    // Example: the block {1, 2, 3, 6, 0} holds the data {1, 2, 3}, whose sum 6 is stored as low
    // byte 6 and high byte 0, so it matches.
    const auto data = block.first(block.size() - 2);
    const std::uint16_t sum = BlockChecksum(data);
    return block[data.size()] == (sum & 0xFF) && block[data.size() + 1] == (sum >> 8);
}

CommandPacket CommandPacket::make(std::string_view letters, std::uint16_t param1,
                                  std::uint16_t param2) {
    CommandPacket p;
    // Letters beyond four are dropped, and fewer than four leave zero bytes, since `bytes` starts
    // zeroed.
    std::copy_n(letters.begin(), std::min<std::size_t>(letters.size(), 4), p.bytes.begin());
    p.bytes[4] = static_cast<std::uint8_t>(param1 & 0xFF);
    p.bytes[5] = static_cast<std::uint8_t>(param1 >> 8);
    p.bytes[6] = static_cast<std::uint8_t>(param2 & 0xFF);
    p.bytes[7] = static_cast<std::uint8_t>(param2 >> 8);
    const std::uint16_t sum = PacketChecksum(std::span(p.bytes).first<8>());
    p.bytes[8] = static_cast<std::uint8_t>(sum & 0xFF);
    p.bytes[9] = static_cast<std::uint8_t>(sum >> 8);
    return p;
}

bool CommandPacket::isValid() const {
    return checksum() == PacketChecksum(std::span(bytes).first<8>());
}

Command CommandPacket::command() const {
    const std::string_view l = letters();
    if (l == "READ") {
        return Command::Read;
    }
    if (l == "WRIT") {
        return Command::Write;
    }
    if (l == "STAT") {
        return Command::Stat;
    }
    return Command::Other;
}

TrackRequest decodeTrackRequest(const CommandPacket& packet) {
    const std::uint16_t p1 = packet.param1();
    // Example: param1 0x1005 gives drive 1 and track 5.
    return {.driveNum = p1 >> 12, .trackNum = p1 & 0x0FFF, .trackLen = packet.param2()};
}

StatRequest decodeStatRequest(const CommandPacket& packet) {
    const std::uint16_t p1 = packet.param1();
    // The head status keeps its place in the high byte: param1 0x8002 gives drive 2 and headStatus
    // 0x8000, not 0x80.
    return {.driveNum = p1 & 0x00FF, .headStatus = p1 & 0xFF00, .trackNum = packet.param2()};
}

CommandPacket encodeTrackRequest(TrackCommand command, const TrackRequest& request) {
    // The masks keep each field inside its own bits, so a large drive cannot spill into the track
    // field: drive 17 with track 5 goes out as drive 1, 0x1005.
    const auto param1 =
        static_cast<std::uint16_t>(((request.driveNum & 0x0F) << 12) | (request.trackNum & 0x0FFF));
    return CommandPacket::make(command == TrackCommand::Write ? "WRIT" : "READ", param1,
                               static_cast<std::uint16_t>(request.trackLen & 0xFFFF));
}

CommandPacket encodeStatRequest(const StatRequest& request) {
    const auto param1 =
        static_cast<std::uint16_t>((request.driveNum & 0x00FF) | (request.headStatus & 0xFF00));
    return CommandPacket::make("STAT", param1,
                               static_cast<std::uint16_t>(request.trackNum & 0xFFFF));
}

std::array<std::uint8_t, 2> blockChecksumBytes(std::span<const std::uint8_t> data) {
    const std::uint16_t sum = BlockChecksum(data);
    return {static_cast<std::uint8_t>(sum & 0xFF), static_cast<std::uint8_t>(sum >> 8)};
}

std::span<const std::uint8_t> encodeTrackBlock(std::span<std::uint8_t> buffer,
                                               std::size_t dataLen) {
    // The checksum covers only the first dataLen bytes, and the buffer must have room for two
    // more.
    const std::array<std::uint8_t, 2> sum = blockChecksumBytes(buffer.first(dataLen));
    buffer[dataLen] = sum[0];
    buffer[dataLen + 1] = sum[1];
    return buffer.first(dataLen + 2);
}

void SendReply(SerialPort& port, std::string_view letters, std::uint16_t param1,
               std::uint16_t param2) {
    const CommandPacket reply = CommandPacket::make(letters, param1, param2);
    port.write(reply.bytes);
}

}  // namespace corvid
