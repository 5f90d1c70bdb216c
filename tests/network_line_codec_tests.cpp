// The pieces of a line over TCP that are pure: the line names, the telnet side of a COM-port
// bridge (negotiation, the UART settings, IAC both ways), and the banner a bridge may send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/line_address.h"
#include "core/protocol/telnet_link.h"

namespace corvid {
namespace {

using Bytes = std::vector<std::uint8_t>;
using T = TelnetLink;

Bytes pendingOf(const TelnetLink& link) {
    // The link's outgoing bytes are copied into a vector so they can be compared.
    return {link.pending().begin(), link.pending().end()};
}

// decode rewrites the buffer in place and returns how many data bytes it kept at the front.
// Resizing to that count leaves only the data.
Bytes decoded(TelnetLink& link, Bytes in) {
    in.resize(link.decode(in));
    return in;
}

// A name with no prefix is a serial line: the whole name is its host and its port is 0. tcp: and
// rfc2217: need HOST:PORT with a port from 1 to 65535, and an IPv6 host must be bracketed, with
// the brackets dropped. listen: with only a port binds to 127.0.0.1.
TEST(LineNameTest, PrefixesPickTheLineAndTheRestIsChecked) {
    struct Row {
        const char* name;
        LineKind kind;
        const char* host;
        std::uint16_t port;
    };
    const std::vector<Row> rows = {
        {"ttyUSB0", LineKind::Serial, "ttyUSB0", 0},
        {"/dev/serial/by-id/usb-FTDI:x", LineKind::Serial, "/dev/serial/by-id/usb-FTDI:x", 0},
        {"COM3", LineKind::Serial, "COM3", 0},
        {"tcp:127.0.0.1:4000", LineKind::RawTcp, "127.0.0.1", 4000},
        {"tcp:bridge.local:65535", LineKind::RawTcp, "bridge.local", 65535},
        {"tcp:[::1]:1", LineKind::RawTcp, "::1", 1},
        {"rfc2217:10.0.0.5:2217", LineKind::Rfc2217, "10.0.0.5", 2217},
        {"listen:5000", LineKind::Listen, "127.0.0.1", 5000},
        {"listen:0.0.0.0:5000", LineKind::Listen, "0.0.0.0", 5000},
        {"listen:[::]:5000", LineKind::Listen, "::", 5000},
    };
    for (const Row& row : rows) {
        const ParsedLine parsed = parseLineName(row.name);
        ASSERT_TRUE(parsed.line) << row.name << ": " << parsed.error;
        EXPECT_EQ(parsed.line->kind, row.kind) << row.name;
        EXPECT_EQ(parsed.line->host, row.host) << row.name;
        EXPECT_EQ(parsed.line->port, row.port) << row.name;
    }
    // Ports 0 and 65536 are refused, as are an unbracketed IPv6 address and a blank in a host.
    // Every error quotes the name it was given.
    for (const char* bad : {"tcp:", "tcp:host", "tcp::4000", "tcp:host:0", "tcp:host:65536",
                            "tcp:host:40x", "tcp:::1:4000", "tcp:[::1]4000", "tcp:[::1]:",
                            "rfc2217:a b:4000", "listen:", "listen:host:", "listen:-1"}) {
        const ParsedLine parsed = parseLineName(bad);
        EXPECT_FALSE(parsed.line) << bad;
        EXPECT_NE(parsed.error.find(bad), std::string::npos) << parsed.error;
    }
    // A host holds no control character, and the error never passes one on to the terminal
    // or the log it is shown in: each shows as '?'.
    struct Refused {
        std::string name;
        const char* shown;
    };
    // The name with a NUL inside needs the length-15 constructor, since a C string would end at
    // the NUL.
    const std::vector<Refused> controls = {
        {"tcp:ho\x1b[2Jst:4000", "\"tcp:ho?[2Jst:4000\" is not tcp:HOST:PORT"},
        {"rfc2217:bridge\x7f:2217", "\"rfc2217:bridge?:2217\" is not rfc2217:HOST:PORT"},
        {std::string("tcp:[::1\0]:4000", 15), "\"tcp:[::1?]:4000\" is not tcp:HOST:PORT"},
        {"listen:\x01:5000", "\"listen:?:5000\" is not listen:[ADDR:]PORT"},
        {"listen:5000\x1b", "\"listen:5000?\" is not listen:[ADDR:]PORT"},
    };
    for (const Refused& row : controls) {
        const ParsedLine parsed = parseLineName(row.name);
        EXPECT_FALSE(parsed.line) << row.shown;
        // The error starts with the quoted name, with each control character shown as '?'.
        EXPECT_EQ(parsed.error.rfind(row.shown, 0), 0u) << parsed.error;
    }
}

TEST(LineNameTest, ListenNamesWarningsAndStartLines) {
    EXPECT_EQ(listenLineName({LineKind::Listen, "127.0.0.1", 5000}), "listen:127.0.0.1:5000");
    // An IPv6 host gets its brackets back in the name.
    EXPECT_EQ(listenLineName({LineKind::Listen, "::1", 5000}), "listen:[::1]:5000");

    struct Row {
        const char* host;
        bool reachable;
    };
    // A host counts as local only if it is a whole 127.x.y.z address with each part up to 255, or
    // ::1, or localhost in any case. Malformed 127 forms count as reachable.
    for (const Row& row : std::vector<Row>{{"127.0.0.1", false},
                                           {"127.200.3.4", false},
                                           {"::1", false},
                                           {"LocalHost", false},
                                           {"0.0.0.0", true},
                                           {"::", true},
                                           {"192.168.1.20", true},
                                           {"127.0.0", true},
                                           {"127.0.0.256", true},
                                           {"127.evil.example", true},
                                           {"bridge.local", true}}) {
        EXPECT_EQ(reachableFromOtherMachines(row.host), row.reachable) << row.host;
    }
    EXPECT_EQ(openListenerWarning("listen:127.0.0.1:5000"), "");
    EXPECT_EQ(openListenerWarning("tcp:192.168.1.2:5000"), "") << "only a listener warns";
    // The warning names the listening address and port and says the line has no authentication.
    const std::string warning = openListenerWarning("listen:0.0.0.0:5000");
    EXPECT_NE(warning.find("no authentication"), std::string::npos) << warning;
    EXPECT_NE(warning.find("0.0.0.0:5000"), std::string::npos) << warning;

    EXPECT_EQ(servingLineText("ttyUSB0", 403200), "serving ttyUSB0 at 403200 baud");
    EXPECT_EQ(servingLineText("tcp:h:1", 460800), "serving tcp:h:1 at 460800 baud");
    // A listener is described as waiting for a connection; every other line shows its baud rate.
    EXPECT_EQ(servingLineText("listen:127.0.0.1:5000", 403200),
              "waiting for an emulator on 127.0.0.1:5000 (one connection at a time)");
}

TEST(TelnetLinkTest, OpensAsksAndSendsTheSettingsOnceTheBridgeAgrees) {
    TelnetLink link;
    // begin queues our offers: WILL COM-PORT, WILL and DO BINARY, and WILL and DO
    // SUPPRESS-GO-AHEAD. sent() tells the link those bytes went out, so pending then holds only
    // new output.
    link.begin(403200);
    EXPECT_EQ(pendingOf(link), (Bytes{T::kIac, T::kWill, T::kComPort, T::kIac, T::kWill, T::kBinary,
                                      T::kIac, T::kDo, T::kBinary, T::kIac, T::kWill,
                                      T::kSuppressGoAhead, T::kIac, T::kDo, T::kSuppressGoAhead}));
    link.sent();

    // The bridge agrees to what we asked: no answer is owed, and the settings go out.
    EXPECT_TRUE(decoded(link, {T::kIac, T::kDo, T::kBinary, T::kIac, T::kWill, T::kBinary, T::kIac,
                               T::kDo, T::kComPort})
                    .empty());
    // 403200 = 0x00062700.
    const Bytes settings = {
        T::kIac, T::kSb, 44, 1, 0x00, 0x06,    0x27,   0x00, T::kIac, T::kSe,  // rate
        T::kIac, T::kSb, 44, 2, 8,    T::kIac, T::kSe,                         // 8 data bits
        T::kIac, T::kSb, 44, 3, 1,    T::kIac, T::kSe,                         // no parity
        T::kIac, T::kSb, 44, 4, 1,    T::kIac, T::kSe,                         // one stop bit
        T::kIac, T::kSb, 44, 5, 1,    T::kIac, T::kSe,                         // no flow control
        T::kIac, T::kSb, 44, 5, 14,   T::kIac, T::kSe,                         // nor inbound
        T::kIac, T::kSb, 44, 5, 9,    T::kIac, T::kSe,                         // DTR off
        T::kIac, T::kSb, 44, 5, 12,   T::kIac, T::kSe,                         // RTS off
    };
    EXPECT_EQ(pendingOf(link), settings);
    EXPECT_TRUE(link.report().agreed);
    // The bridge has agreed, but the rate stays unknown until it answers with one.
    EXPECT_FALSE(link.report().baudRate);

    // Its answers: the rate it took (split over two reads), then the rest.
    link.sent();
    // The bridge's replies use the command plus 100, so 101 answers the rate. A subnegotiation cut
    // between two reads is finished by the next read, and data bytes between subnegotiations pass
    // through.
    EXPECT_TRUE(decoded(link, {T::kIac, T::kSb, 44, 101, 0x00}).empty());
    EXPECT_EQ(decoded(link, {0x06,   0x27, 0x00, T::kIac, T::kSe,  'A',    T::kIac,
                             T::kSb, 44,   102,  8,       T::kIac, T::kSe, T::kIac,
                             T::kSb, 44,   103,  1,       T::kIac, T::kSe, T::kIac,
                             T::kSb, 44,   104,  1,       T::kIac, T::kSe, 'B'}),
              (Bytes{'A', 'B'}));
    EXPECT_EQ(link.report().baudRate, std::optional<std::uint32_t>(403200));
    EXPECT_EQ(link.report().dataSize, std::optional<std::uint8_t>(8));
    EXPECT_EQ(link.report().parity, std::optional<std::uint8_t>(1));
    EXPECT_EQ(link.report().stopSize, std::optional<std::uint8_t>(1));
    EXPECT_TRUE(link.pending().empty()) << "answers owe nothing";
}

TEST(TelnetLinkTest, NegotiationAnswersOnlyChangesAndRefusesTheUnknown) {
    struct Row {
        Bytes from;
        Bytes answer;
        const char* why;
    };
    // Each row uses a fresh link. An unknown option gets a refusal, while a negative for an option
    // already off gets no answer, and neither does a repeated yes. A WONT after an agreed WILL is
    // confirmed with DONT.
    const std::vector<Row> rows = {
        {{T::kIac, T::kDo, 1}, {T::kIac, T::kWont, 1}, "echo is refused"},
        {{T::kIac, T::kWill, 1}, {T::kIac, T::kDont, 1}, "the bridge's echo too"},
        {{T::kIac, T::kDo, 24}, {T::kIac, T::kWont, 24}, "terminal type"},
        {{T::kIac, T::kWont, 1}, {}, "off already: nothing to say"},
        {{T::kIac, T::kDont, 5}, {}, "off already: nothing to say"},
        {{T::kIac, T::kDo, T::kBinary, T::kIac, T::kDo, T::kBinary}, {}, "a repeated yes"},
        {{T::kIac, T::kWill, T::kBinary, T::kIac, T::kWont, T::kBinary},
         {T::kIac, T::kDont, T::kBinary},
         "the bridge takes back what it agreed: we confirm"},
        {{T::kIac, 241, T::kIac, 249}, {}, "NOP and go-ahead carry nothing"},
    };
    for (const Row& row : rows) {
        TelnetLink link;
        link.begin(9600);
        link.sent();
        EXPECT_TRUE(decoded(link, row.from).empty()) << row.why;
        EXPECT_EQ(pendingOf(link), row.answer) << row.why;
    }

    TelnetLink refused;
    refused.begin(9600);
    refused.sent();
    // DONT COM-PORT marks the bridge as refusing the option. It needs no reply, since it answers
    // our own WILL.
    decoded(refused, {T::kIac, T::kDont, T::kComPort});
    EXPECT_TRUE(refused.report().refused) << "a bridge without the COM-port option";
    EXPECT_TRUE(refused.pending().empty()) << "our WILL was a question: DONT is its answer";
}

TEST(TelnetLinkTest, DataBytesEscapedBothWays) {
    TelnetLink link;
    link.begin(9600);
    link.sent();
    // Binary mode is agreed both ways, so CR and NUL are plain data here.
    decoded(link, {T::kIac, T::kDo, T::kBinary, T::kIac, T::kWill, T::kBinary});

    // Received: IAC IAC is one 0xFF, also when a read ends between the two.
    EXPECT_EQ(decoded(link, {0x01, T::kIac, T::kIac, 0x0D, 0x00, T::kIac}),
              (Bytes{0x01, 0xFF, 0x0D, 0x00}));
    EXPECT_EQ(decoded(link, {T::kIac, 0x02}), (Bytes{0xFF, 0x02}));

    // Sent: each 0xFF doubled; in binary mode CR and NUL go as they are.
    const Bytes data = {0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0x41};
    std::array<std::uint8_t, 16> out{};
    // encode reports how many input bytes it took and how many output bytes it wrote.
    const TelnetLink::Escaped whole = link.encode(data, out);
    EXPECT_EQ(whole.taken, data.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(whole.written)),
              (Bytes{0xFF, 0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x41}));
    // A small buffer takes what fits and never splits an escape.
    std::array<std::uint8_t, 3> small{};
    // With three output bytes, only the first input byte is taken, and its escape fills two.
    const TelnetLink::Escaped part = link.encode(data, small);
    EXPECT_EQ(part.taken, 1u);
    EXPECT_EQ(part.written, 2u);

    // Without binary mode a bare CR travels as CR NUL.
    TelnetLink text;
    text.begin(9600);
    text.sent();
    EXPECT_EQ(decoded(text, {0x0D, 0x00, 0x41, 0x0D, 0x0A}), (Bytes{0x0D, 0x41, 0x0D, 0x0A}));
    const Bytes cr = {0x0D};
    const TelnetLink::Escaped crOut = text.encode(cr, out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(crOut.written)),
              (Bytes{0x0D, 0x00}));
}

TEST(TelnetLinkTest, RateBytesThatAreIacAreDoubledAndOverlongSubnegotiationsIgnored) {
    TelnetLink link;
    link.begin(0x0000FFFF);
    link.sent();
    decoded(link, {T::kIac, T::kDo, T::kComPort});
    const Bytes sent = pendingOf(link);
    // The rate 0x0000FFFF goes as 00 00 FF FF, and each FF inside the subnegotiation is doubled.
    const Bytes rate = {T::kIac, T::kSb, 44,   1,    0x00,    0x00,
                        0xFF,    0xFF,   0xFF, 0xFF, T::kIac, T::kSe};
    ASSERT_GE(sent.size(), rate.size());
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(rate.size())), rate);

    link.sent();
    // A 100-byte reply is too long to be a rate, so the whole subnegotiation is dropped. The 'Z'
    // after it still comes through as data.
    Bytes longSub = {T::kIac, T::kSb, 44, 101};
    longSub.insert(longSub.end(), 100, 0x01);
    longSub.insert(longSub.end(), {T::kIac, T::kSe, 'Z'});
    EXPECT_EQ(decoded(link, longSub), (Bytes{'Z'}));
    EXPECT_FALSE(link.report().baudRate) << "a reply too long to be one is not taken";
    // Inside a reply, doubled IACs become single 0xFF bytes. The rate reads 00 00 FF FF, which is
    // 65535.
    EXPECT_EQ(decoded(link, {T::kIac, T::kSb, 44, 101, 0, 0, T::kIac, T::kIac, T::kIac, T::kIac,
                             T::kIac, T::kSe}),
              Bytes{});
    EXPECT_EQ(link.report().baudRate, std::optional<std::uint32_t>(0xFFFF));
}

}  // namespace
}  // namespace corvid
