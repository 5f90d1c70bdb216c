#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvid {

class SerialPort;

inline constexpr std::size_t kPacketSize = 10;
// Longest track that is served; longer requests are refused or ignored.
inline constexpr std::int32_t kMaxTrackLen = 8192;
// One track block: the data and its two checksum bytes.
inline constexpr std::size_t kTrackBufSize = kMaxTrackLen + 2;

// Sum of the eight header bytes; at most 2040, so it never wraps.
std::uint16_t PacketChecksum(std::span<const std::uint8_t, 8> bytes);

// Sum of the data bytes modulo 65536; 0 for no data.
std::uint16_t BlockChecksum(std::span<const std::uint8_t> data);

// True when a track block (data followed by the low and high checksum byte) is intact.
bool BlockChecksumMatches(std::span<const std::uint8_t> block);

enum class Command : std::uint8_t { Read, Write, Stat, Other };

// The 10-byte packet of every request and packet reply: four letters, two little-endian
// parameters and the little-endian PacketChecksum of bytes 0-7.
struct CommandPacket {
    std::array<std::uint8_t, kPacketSize> bytes{};

    static CommandPacket make(std::string_view letters, std::uint16_t param1, std::uint16_t param2);

    std::string_view letters() const { return {reinterpret_cast<const char*>(bytes.data()), 4}; }
    std::uint16_t param1() const { return word(4); }
    std::uint16_t param2() const { return word(6); }
    std::uint16_t checksum() const { return word(8); }

    // The whole checksum word is compared, so a field above 2040 never matches.
    bool isValid() const;
    // Letters compared as four exact bytes; lower case names no command.
    Command command() const;

  private:
    std::uint16_t word(std::size_t at) const {
        return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    }
};

// "READ" and "WRIT": drive in bits 15-12 of param1, track in bits 11-0, length in param2.
struct TrackRequest {
    std::int32_t driveNum = 0;
    std::int32_t trackNum = 0;
    std::int32_t trackLen = 0;

    // Computed in 64 bits; within the served limits it never exceeds 33,546,240.
    std::int64_t imageOffset() const { return std::int64_t{trackNum} * trackLen; }
};
TrackRequest decodeTrackRequest(const CommandPacket& packet);

// "STAT": drive in the low byte of param1, head status as the high byte left in place.
struct StatRequest {
    std::int32_t driveNum = 0;
    std::int32_t headStatus = 0;
    std::int32_t trackNum = 0;
};
StatRequest decodeStatRequest(const CommandPacket& packet);

// The two requests that name a track.
enum class TrackCommand : std::uint8_t { Read, Write };

// A "READ" or "WRIT" request: the drive keeps its low four bits, the track its low twelve,
// the length its low sixteen, as the fields hold no more.
CommandPacket encodeTrackRequest(TrackCommand command, const TrackRequest& request);

// A "STAT" request: the drive's low byte beside the head status's high byte.
CommandPacket encodeStatRequest(const StatRequest& request);

// The BlockChecksum of `data` as it follows the data on the line: low byte, then high byte.
std::array<std::uint8_t, 2> blockChecksumBytes(std::span<const std::uint8_t> data);

// Turns the first `dataLen` bytes of `buffer` into a track block by writing their checksum
// after them; `buffer` holds at least dataLen + 2 bytes. Returns the whole block.
std::span<const std::uint8_t> encodeTrackBlock(std::span<std::uint8_t> buffer, std::size_t dataLen);

// Status of a "WRIT" reply.
enum class WritStatus : std::uint16_t { Accepted = 0, Refused = 1 };
// Status of a "WSTA" reply.
enum class WstaStatus : std::uint16_t { Written = 0, BadBlock = 2, ShortWrite = 3 };

// Builds a packet and writes it to the port in one write; the outcome is not looked at.
void SendReply(SerialPort& port, std::string_view letters, std::uint16_t param1,
               std::uint16_t param2);

}  // namespace corvid
