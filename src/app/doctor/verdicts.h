#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/packet.h"
#include "core/protocol/port_facts.h"

namespace corvid {

// A warning does not stop the check; a problem that blocks it does.
enum class Verdict : std::uint8_t { Ok, Note, Warning, Problem };

// One plain line of the doctor's answer.
struct Finding {
    Verdict verdict = Verdict::Note;
    std::string text;
};

// "ok: ...", "note: ..." or "problem: ...", and indented follow-up lines as they are.
std::string findingLine(const Finding& finding);

// What the facts say about the port itself. `blocking` is set when the port cannot be used
// as it is: missing, not allowed, or held by another program.
struct PortReport {
    std::vector<Finding> findings;
    bool blocking = false;
};
PortReport judgePort(const PortFacts& facts);

// What the adapter does once open for serving at `baudRate`: the low-latency request and its
// answer, the rate the driver set, the latency timer and how to shorten it. Names only what
// was found.
std::vector<Finding> judgeOpenedPort(const OpenedPortFacts& facts, std::int32_t baudRate);

// What a latency timer costs the track blocks at a rate.
struct LatencyCost {
    // A 256-byte block with its checksum on the line: 258 bytes of ten bits each.
    std::chrono::microseconds blockLineTime{0};
    // How many times longer a block exchange can take when the adapter holds each short packet
    // and the tail of each block for its full latency.
    double slowdown = 1.0;
};
LatencyCost latencyCost(std::int32_t baudRate, std::int32_t latencyTimerMs);

// Assembles what the line carries into packets. Bytes that start no valid packet are skipped one
// at a time, so a listener that comes in mid-packet finds the next one.
class PacketScanner {
  public:
    void feed(std::span<const std::uint8_t> bytes, std::chrono::milliseconds at);

    struct Summary {
        std::int64_t bytes = 0;
        std::int64_t validPackets = 0;
        std::int64_t statPackets = 0;
        std::int64_t readPackets = 0;
        std::int64_t writePackets = 0;
        std::int64_t otherPackets = 0;
        // Bit n set: drive n was named by a request.
        std::uint16_t drivesAsked = 0;
        std::chrono::milliseconds lastStat{0};
        // The gaps between "STAT" packets that arrived apart, the first kStatGaps of them;
        // packets that came together (queued while no one listened) say nothing of the pace.
        static constexpr std::size_t kStatGaps = 64;
        std::array<std::chrono::milliseconds, kStatGaps> statGaps{};
        std::size_t statGapCount = 0;
    };
    const Summary& summary() const { return heard; }

  private:
    void take(std::uint8_t byte, std::chrono::milliseconds at);
    void record(const CommandPacket& packet, std::chrono::milliseconds at);

    CommandPacket window;
    std::size_t held = 0;
    Summary heard;
};

// A line of text a network bridge sends as a connection opens (ser2net's banner, a module's
// greeting): printable bytes and line ends from the very first byte, with a line end among
// them. Returns the text without line ends, trimmed; empty when the bytes start otherwise.
// A packet's four letters are followed by binary fields, so no packet reads as a banner.
std::string textBanner(std::span<const std::uint8_t> firstBytes);

enum class LineState : std::uint8_t { Heard, Garbage, Silent };
LineState judgeLine(const PacketScanner::Summary& heard);

// What the controller is doing, as one line: "STAT" every 100 ms, drive 0.
std::string describeController(const PacketScanner::Summary& heard);

// The rate's entry text where it is in the list ("76.8K"), or the number.
std::string rateName(std::int32_t baudRate);

// How one loopback round at a rate went.
struct LoopbackRound {
    std::int32_t baudRate = 0;
    std::size_t sent = 0;
    std::size_t received = 0;
    // The first byte that came back different; none when all matched.
    std::optional<std::size_t> firstMismatch;
    bool ok() const { return received == sent && !firstMismatch; }
};
Finding judgeLoopback(const LoopbackRound& round);

// The line for `--list-ports` when ports are present that this user may not open; nothing when
// there are none. `groups` holds each such port's group, in any order, repeats allowed.
std::optional<std::string> listPortsPermissionHint(std::span<const DeniedPort> denied);

// The line for a port that does not exist.
std::string missingPortHint(std::string_view port);

}  // namespace corvid
