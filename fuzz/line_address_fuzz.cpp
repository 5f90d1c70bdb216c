// Feeds arbitrary names to the line addresses' parser ("tcp:HOST:PORT", "rfc2217:HOST:PORT",
// "listen:[ADDR:]PORT", anything else a serial port) and to the texts made from them, and
// checks what they promise:
// - a name is either a line or one error, never both or neither;
// - a name without a known prefix is a serial port by that very name;
// - a network line has a port from 1 to 65535 and a host that is there, holds no blank,
//   bracket, slash or control character, and written out again names the same line;
// - no error or warning passes a control character on to the terminal it is shown in.
//
// Input: the name, as typed or given on the command line.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/protocol/line_address.h"

namespace {

using namespace corvid;

constexpr std::array<std::string_view, 3> kPrefixes{"tcp:", "rfc2217:", "listen:"};

[[noreturn]] void fail(const char* what, std::string_view name) {
    std::fprintf(stderr, "line address fuzz: %s (%zu bytes)\n", what, name.size());
    std::abort();
}

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; });
}

bool plainHost(std::string_view host) {
    return !host.empty() && !hasControl(host) && std::none_of(host.begin(), host.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '[' || c == ']' || c == '/';
    });
}

std::string_view prefixOf(LineKind kind) {
    switch (kind) {
        case LineKind::RawTcp:
            return "tcp:";
        case LineKind::Rfc2217:
            return "rfc2217:";
        case LineKind::Listen:
            return "listen:";
        case LineKind::Serial:
            break;
    }
    return "";
}

// The name a line is written by, IPv6 in brackets.
std::string nameOf(const LineAddress& line) {
    const bool v6 = line.host.find(':') != std::string::npos;
    return std::string(prefixOf(line.kind)) + (v6 ? "[" + line.host + "]" : line.host) + ":" +
           std::to_string(line.port);
}

void checkNetworkLine(std::string_view name, const LineAddress& line) {
    if (!name.starts_with(prefixOf(line.kind))) {
        fail("a line of another kind than its prefix", name);
    }
    if (line.port == 0 || !plainHost(line.host)) {
        fail("a network line without a port or with a host that is not plain", name);
    }
    const std::string again = nameOf(line);
    if (line.kind == LineKind::Listen && listenLineName(line) != again) {
        fail("a listening line's name is not written as it is read", name);
    }
    const ParsedLine reread = parseLineName(again);
    if (!reread.line || reread.line->kind != line.kind || reread.line->host != line.host ||
        reread.line->port != line.port) {
        fail("a line written out again names another line", name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);

    const ParsedLine parsed = parseLineName(name);
    if (parsed.line.has_value() == !parsed.error.empty()) {
        fail("a name is not exactly one of a line and an error", name);
    }
    if (!parsed.line) {
        if (hasControl(parsed.error)) {
            fail("an error passes a control character on", name);
        }
    } else if (parsed.line->kind == LineKind::Serial) {
        if (parsed.line->host != name || parsed.line->port != 0) {
            fail("a serial port is not the name as given", name);
        }
        if (std::any_of(kPrefixes.begin(), kPrefixes.end(),
                        [&](std::string_view prefix) { return name.starts_with(prefix); })) {
            fail("a name with a network prefix is a serial port", name);
        }
    } else {
        checkNetworkLine(name, *parsed.line);
        if (!reachableFromOtherMachines(parsed.line->host) &&
            openListenerWarning(name) != std::string()) {
            fail("a line only this machine reaches is warned about", name);
        }
        if (hasControl(openListenerWarning(name)) || hasControl(servingLineText(name, 9600))) {
            fail("a network line's texts pass a control character on", name);
        }
    }

    // The endpoint of --listen and the control page's address, with its default host.
    if (const auto endpoint = parseEndpoint(name, kDefaultListenAddress)) {
        if (endpoint->port == 0 || !plainHost(endpoint->host)) {
            fail("an endpoint without a port or with a host that is not plain", name);
        }
        const LineAddress listening{LineKind::Listen, endpoint->host, endpoint->port};
        checkNetworkLine(listenLineName(listening), listening);
    }

    // Only 127.0.0.0/8, ::1 and localhost are this machine's alone.
    if (!reachableFromOtherMachines(name) && name != "::1" && !name.starts_with("127.")) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != "localhost") {
            fail("a host other machines reach is taken for this machine's own", name);
        }
    }
    return 0;
}
