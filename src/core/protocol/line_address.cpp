/*
 * Turns a line name into a serial port or a network address, chosen by its prefix, and builds the
 * texts that describe the served line. A "tcp:" or "rfc2217:" name needs HOST:PORT. A "listen:"
 * name also takes a bare port, which is bound to the loopback default. Any other name is a serial
 * port taken whole. A loopback test decides whether a listening line gets the warning about
 * unauthenticated access.
 */
#include "core/protocol/line_address.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "core/display/quoted_text.h"

namespace corvid {

namespace {

struct Prefix {
    std::string_view text;
    LineKind kind;
};
constexpr std::array<Prefix, 3> kPrefixes{{
    {"tcp:", LineKind::RawTcp},
    {"rfc2217:", LineKind::Rfc2217},
    {"listen:", LineKind::Listen},
}};

std::optional<std::uint16_t> portNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number from 1 to 65535, so "0", "65536" and "5000x" are all
    // refused; a value too large for 32 bits already fails inside from_chars.
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool controlCharacter(char c) {
    return std::iscntrl(static_cast<unsigned char>(c)) != 0;
}

bool plainHost(std::string_view host) {
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
        // Brackets and slashes are refused, so a bracketed form cannot nest and a path cannot pass
        // as a host. Colons are allowed, which lets a bracketed IPv6 host through.
        return std::isspace(static_cast<unsigned char>(c)) != 0 || controlCharacter(c) ||
               c == '[' || c == ']' || c == '/';
    });
}

// "HOST:PORT" or "[V6]:PORT"; the host must be there.
std::optional<LineAddress> hostAndPort(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with("[")) {
        const std::size_t close = text.find(']');
        // Example: "[::1]:5000" has ']' at 4 and ':' at 5, which gives host "::1" and port "5000";
        // "[::1]" with no port is refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        // A bare IPv6 address would leave its port ambiguous: it is written in brackets.
        if (colon == std::string_view::npos ||
            text.find(':', colon + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const std::optional<std::uint16_t> number = portNumber(port);
    if (!number || !plainHost(host)) {
        return std::nullopt;
    }
    // The kind returned here is Serial; parseLineName replaces it with the kind of the prefix.
    return LineAddress{LineKind::Serial, std::string(host), *number};
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<LineAddress> parseEndpoint(std::string_view text, std::string_view defaultHost) {
    if (const std::optional<std::uint16_t> port = portNumber(text)) {
        return LineAddress{LineKind::Serial, std::string(defaultHost), *port};
    }
    return hostAndPort(text);
}

ParsedLine parseLineName(std::string_view name) {
    for (const Prefix& prefix : kPrefixes) {
        if (!name.starts_with(prefix.text)) {
            continue;
        }
        const std::string_view rest = name.substr(prefix.text.size());
        // Only listen lines may leave out the host; tcp: and rfc2217: names must give one.
        std::optional<LineAddress> address = prefix.kind == LineKind::Listen
                                                 ? parseEndpoint(rest, kDefaultListenAddress)
                                                 : hostAndPort(rest);
        if (!address) {
            const std::string shape = prefix.kind == LineKind::Listen ? "[ADDR:]PORT" : "HOST:PORT";
            return {std::nullopt,
                    quotedText(name) + " is not " + std::string(prefix.text) + shape +
                        " with a port from 1 to 65535 (IPv6 in brackets: [::1]:5000)"};
        }
        address->kind = prefix.kind;
        return {std::move(address), {}};
    }
    // When no prefix matches, the whole name goes into `host` with port 0, so names such as "COM3"
    // or "/dev/ttyUSB0" are never refused here.
    return {LineAddress{LineKind::Serial, std::string(name), 0}, {}};
}

std::string listenLineName(const LineAddress& endpoint) {
    // A colon can only come from an IPv6 host, which needs brackets so that parseLineName can
    // split the port off again: "::1" with port 5000 gives "listen:[::1]:5000".
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    return "listen:" + (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
           std::to_string(endpoint.port);
}

bool reachableFromOtherMachines(std::string_view host) {
    if (host == "::1" || equalsNoCase(host, "localhost")) {
        return false;
    }
    // 127.0.0.0/8: four numbers, the first 127.
    if (!host.starts_with("127.")) {
        return true;
    }
    std::size_t parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        std::uint32_t value = 0;
        const std::string_view part = host.substr(start, dot - start);
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || value > 255) {
            return true;
        }
        ++parts;
        start = dot + 1;
    }
    return parts != 4;
}

std::string servingLineText(std::string_view lineName, std::int32_t baudRate) {
    const ParsedLine parsed = parseLineName(lineName);
    if (parsed.line && parsed.line->kind == LineKind::Listen) {
        return "waiting for an emulator on " + std::string(lineName.substr(7)) +
               " (one connection at a time)";
    }
    return "serving " + std::string(lineName) + " at " + std::to_string(baudRate) + " baud";
}

std::string openListenerWarning(std::string_view lineName) {
    const ParsedLine parsed = parseLineName(lineName);
    // Serial, tcp: and rfc2217: lines, names that fail to parse, and listeners on loopback
    // addresses all get no warning.
    if (!parsed.line || parsed.line->kind != LineKind::Listen ||
        !reachableFromOtherMachines(parsed.line->host)) {
        return {};
    }
    return "warning: listening on " + parsed.line->host + ":" + std::to_string(parsed.line->port) +
           ", which other machines may reach; the line has no authentication, so anyone who "
           "connects can read and write the mounted drives";
}

}  // namespace corvid
