#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvid {

// Where the line goes: a serial port, or a byte stream over TCP standing in for one.
enum class LineKind : std::uint8_t {
    Serial,   // a port name or device path
    RawTcp,   // "tcp:HOST:PORT": a bridge that passes bytes as they are
    Rfc2217,  // "rfc2217:HOST:PORT": a bridge that speaks the telnet COM-port option
    Listen,   // "listen:[ADDR:]PORT": wait here for an emulator to connect
};

struct LineAddress {
    LineKind kind = LineKind::Serial;
    // A host name or address, without brackets; empty for a serial port.
    std::string host;
    std::uint16_t port = 0;
};

// Where --listen waits when no address is given: this machine only.
inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1";

// The line a port name stands for, or the one line that says what is wrong with a network
// address. A name without a known prefix is a serial port, whatever it looks like.
struct ParsedLine {
    std::optional<LineAddress> line;
    std::string error;
};
ParsedLine parseLineName(std::string_view name);

// "[ADDR:]PORT" ("5000", "0.0.0.0:5000", "[::1]:5000") with `defaultHost` when no address is
// given; empty when it is not that shape or the port is outside 1 to 65535.
std::optional<LineAddress> parseEndpoint(std::string_view text, std::string_view defaultHost);

// The name a listening line is opened by: "listen:ADDR:PORT" (IPv6 in brackets).
std::string listenLineName(const LineAddress& endpoint);

// True for an address other machines may reach: anything but 127.0.0.0/8, ::1 and localhost.
bool reachableFromOtherMachines(std::string_view host);

// What the start line says of the line served: "serving ttyUSB0 at 403200 baud", "waiting for
// an emulator on 127.0.0.1:5000".
std::string servingLineText(std::string_view lineName, std::int32_t baudRate);

// The warning for a line that listens where other machines reach it: anyone there can read and
// write the drives. Empty for every other line.
std::string openListenerWarning(std::string_view lineName);

}  // namespace corvid
