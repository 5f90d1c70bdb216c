/*
 * Turns gathered facts and heard bytes into findings and text for the doctor. judgePort and
 * judgeOpenedPort weigh the port before and after opening, and latencyCost estimates what an
 * adapter's latency timer costs. PacketScanner slides a packet-sized window over the received
 * bytes and tallies each valid packet into its Summary. judgeLine and describeController read that
 * Summary. textBanner picks a leading text line out of a network line's first bytes, and the
 * remaining functions format rates, loopback rounds and permission hints. findingLine prefixes
 * each Finding with its verdict.
 */
#include "app/doctor/verdicts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/protocol/baud_rates.h"

namespace corvid {
namespace {

// The request packet the controller sends before a block, and the block with its checksum.
constexpr std::int64_t kBlockBytes = 256 + 2;
constexpr std::int64_t kBitsPerByte = 10;  // start bit, eight data bits, stop bit
// How far apart two ends' rates may be and a byte still read right: half a bit over the ten
// bits of a byte is 5%; both ends' own errors share that, so each keeps under about 2%.
constexpr double kRateTolerancePercent = 2.0;

// A separator goes in only once `out` holds text, so an empty first part adds none; no parts give
// an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) {
            out.append(separator);
        }
        out.append(part);
    }
    return out;
}

std::string holderList(const std::vector<PortHolder>& holders) {
    std::vector<std::string> parts;
    for (const PortHolder& holder : holders) {
        // A holder without a command shows as just "pid 123".
        parts.push_back("pid " + std::to_string(holder.pid) +
                        (holder.command.empty() ? "" : " (" + holder.command + ")"));
    }
    return joined(parts, ", ");
}

std::string adapterLine(const UsbAdapterFacts& usb) {
    // Manufacturer and product are joined by a space only when both are present. With neither, a
    // generic name stands in.
    std::string name = usb.manufacturer;
    if (!usb.product.empty()) {
        name += (name.empty() ? "" : " ") + usb.product;
    }
    if (name.empty()) {
        name = "USB serial adapter";
    }
    std::string line = "adapter: " + name + " (USB " + usb.vendorId + ":" + usb.productId + ")";
    if (!usb.serialNumber.empty()) {
        line += ", serial number " + usb.serialNumber;
    }
    if (!usb.driver.empty()) {
        line += ", driver " + usb.driver;
    }
    return line;
}

std::string millisText(std::chrono::microseconds time) {
    char text[32] = {};
    // Microseconds to milliseconds with one decimal: 2,688 µs gives "2.7 ms".
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(time.count()) / 1000.0);
    return text;
}

// With no group worth naming, the advice falls back to asking for access. usermod takes the groups
// comma-joined without spaces, while the text lists them with ", ": {dialout, uucp} gives "join
// the groups dialout, uucp: sudo usermod -aG dialout,uucp $USER, …".
std::string joinTheGroup(const std::vector<std::string>& groups) {
    if (groups.empty()) {
        return "ask for read and write access to it (the example udev rule gives it to the "
               "dialout group)";
    }
    const std::string list = joined(groups, ",");
    return std::string(groups.size() == 1 ? "join the group " : "join the groups ") +
           joined(groups, ", ") + ": sudo usermod -aG " + list +
           " $USER, then log out and in again";
}

}  // namespace

std::string findingLine(const Finding& finding) {
    switch (finding.verdict) {
        case Verdict::Ok:
            return "ok: " + finding.text;
        case Verdict::Note:
            return "note: " + finding.text;
        case Verdict::Warning:
            return "warning: " + finding.text;
        case Verdict::Problem:
            return "problem: " + finding.text;
    }
    // Reached only for a verdict value outside the four cases; the text then has no prefix.
    return finding.text;
}

PortReport judgePort(const PortFacts& facts) {
    PortReport report;
    auto add = [&report](Verdict verdict, std::string text) {
        report.findings.push_back({verdict, std::move(text)});
    };
    // A missing port returns at once as blocking, so no other fact is judged.
    if (!facts.exists) {
        add(Verdict::Problem, "port " + facts.devicePath + " does not exist");
        if (facts.present.empty()) {
            add(Verdict::Note,
                "no serial port is present at all: is the adapter plugged in? The kernel log "
                "(dmesg) says what it found when it was");
        } else {
            add(Verdict::Note, "these ports are present:");
            for (const PresentPort& port : facts.present) {
                report.findings.push_back(
                    {Verdict::Note, "  " + port.devicePath +
                                        (port.stableName.empty() ? "" : "  " + port.stableName)});
            }
        }
        report.blocking = true;
        return report;
    }
    add(Verdict::Ok, "port " + facts.devicePath + " exists");
    // Denied access matters only when not running as root.
    if (!facts.mayOpen && !facts.runningAsRoot) {
        // Joining root's group would give far more than the port; that is not advice to give.
        std::vector<std::string> groups;
        if (!facts.group.empty() && facts.group != "root") {
            groups.push_back(facts.group);
        }
        add(Verdict::Problem,
            "you may not open " + facts.devicePath +
                (facts.group.empty() ? "" : " (it belongs to the group " + facts.group + ")") +
                "; " + joinTheGroup(groups));
        report.blocking = true;
    }
    // Known holders give only a warning. Busy with no holder known is a blocking problem.
    if (!facts.holders.empty()) {
        // Someone else holding the device is no proof the port cannot be served: an emulator
        // or a virtual cable holds a pseudo-terminal's other end by design. What the check
        // hears decides.
        add(Verdict::Warning,
            facts.devicePath + " is in use by " + holderList(facts.holders) +
                (facts.pseudoTerminal
                     ? ", as a pseudo-terminal's other end is expected to be; listening anyway"
                     : "; if it reads the port too, the two share what arrives; listening "
                       "anyway"));
    } else if (facts.busy) {
        add(Verdict::Problem, facts.devicePath + " is in use by another program; close it first");
        report.blocking = true;
    }
    if (facts.usb) {
        add(Verdict::Note, adapterLine(*facts.usb));
    }
    // The stable name is shown only when it differs from the path given.
    if (!facts.stableName.empty() && facts.stableName != facts.devicePath) {
        add(Verdict::Note, "stable name: " + facts.stableName +
                               "; give it to --port and the name survives replugging");
    }
    return report;
}

std::vector<Finding> judgeOpenedPort(const OpenedPortFacts& facts, std::int32_t baudRate) {
    std::vector<Finding> findings;
    auto add = [&findings](Verdict verdict, std::string text) {
        findings.push_back({verdict, std::move(text)});
    };
    // NotAsked adds no finding.
    switch (facts.lowLatency.state) {
        case LowLatencyAnswer::State::NotAsked:
            break;
        case LowLatencyAnswer::State::Granted:
            add(Verdict::Ok, "asked the driver for its low-latency mode: granted");
            break;
        case LowLatencyAnswer::State::AlreadyOn:
            add(Verdict::Ok, "asked the driver for its low-latency mode: it was on already");
            break;
        case LowLatencyAnswer::State::Refused:
            add(Verdict::Note, "asked the driver for its low-latency mode: refused (" +
                                   (facts.lowLatency.reason.empty() ? std::string("no reason given")
                                                                    : facts.lowLatency.reason) +
                                   "); serving goes on at the driver's own pace");
            break;
    }
    // A rate of zero or less would divide by zero, so no rate finding is made then.
    if (facts.driverBaudRate && baudRate > 0) {
        const std::int32_t set = *facts.driverBaudRate;
        // The gap as a percentage of the rate asked for: 9615 set for 9600 is 100 × 15 / 9600 ≈
        // 0.16%, printed "0.2%", below the 2% limit, so it is a note.
        const double off = 100.0 * std::abs(static_cast<double>(set) - baudRate) / baudRate;
        char offText[32] = {};
        std::snprintf(offText, sizeof offText, "%.1f%%", off);
        if (set == baudRate) {
            add(Verdict::Ok, "the driver set " + std::to_string(set) + " baud");
        } else if (off < kRateTolerancePercent) {
            add(Verdict::Note, "the driver set " + std::to_string(set) + " baud for " +
                                   std::to_string(baudRate) + ", " + offText +
                                   " off: within what a serial line bears");
        } else {
            add(Verdict::Warning, "the driver set " + std::to_string(set) + " baud for " +
                                      std::to_string(baudRate) + ", " + offText +
                                      " off: too far for the controller to read; try another "
                                      "rate on both sides");
        }
    }
    // No timer reading ends the findings here.
    if (!facts.latencyTimer) {
        return findings;
    }
    const std::int32_t latency = facts.latencyTimer->ms;
    const bool registry = facts.latencyTimer->source == LatencyTimer::Source::FtdiRegistry;
    const std::string where = registry ? "the FTDI driver's latency timer for this port is "
                                       : "the adapter's latency timer is ";
    // A timer of 1 ms or less is reported as fine, with no cost or advice.
    if (latency <= 1) {
        add(Verdict::Ok, where + std::to_string(latency) + " ms");
        return findings;
    }
    const LatencyCost cost = latencyCost(baudRate, latency);
    char slowdown[32] = {};
    std::snprintf(slowdown, sizeof slowdown, "%.1f", cost.slowdown);
    add(Verdict::Problem,
        where + std::to_string(latency) + " ms: a 256-byte block takes " +
            millisText(cost.blockLineTime) + " on the line at " + std::to_string(baudRate) +
            " baud, but the adapter holds each request and the end of each block for up to " +
            std::to_string(latency) + " ms, so transfers can take up to " + slowdown +
            " times as long");
    // The registry timer has its own fix, so the udev advice below is not given for it.
    if (registry) {
        add(Verdict::Note,
            "set it to 1 ms: Device Manager, the port's Properties, Port Settings, Advanced, "
            "Latency Timer (msec) 1; then unplug the adapter and plug it in again");
        return findings;
    }
    if (facts.lowLatency.state == LowLatencyAnswer::State::Granted) {
        add(Verdict::Note, "the driver took the low-latency mode but kept its timer");
    }
    add(Verdict::Note,
        "set it to 1 ms with a udev rule, for example in "
        "/etc/udev/rules.d/60-corvid-serial.rules:");
    add(Verdict::Note,
        "  ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVERS==\"ftdi_sio\", "
        "ATTR{latency_timer}=\"1\"");
    return findings;
}

LatencyCost latencyCost(std::int32_t baudRate, std::int32_t latencyTimerMs) {
    LatencyCost cost;
    // Returns the cost as constructed, before any division by the rate.
    if (baudRate <= 0) {
        return cost;
    }
    // At 9600 baud, 258 × 10 × 1,000,000 / 9600 = 268,750 µs, about 269 ms for one block.
    const std::int64_t blockUs = kBlockBytes * kBitsPerByte * 1'000'000 / baudRate;
    cost.blockLineTime = std::chrono::microseconds(blockUs);
    // An exchange: the request packet, its reply and the block. The adapter may hold the
    // request and the block's last partial USB packet for the whole latency each.
    const std::int64_t exchangeUs = (kBlockBytes + 2 * static_cast<std::int64_t>(kPacketSize)) *
                                    kBitsPerByte * 1'000'000 / baudRate;
    // A negative timer counts as zero, which makes the slowdown 1.0. A 16 ms timer adds 2 × 16,000
    // = 32,000 µs to each exchange.
    const std::int64_t heldUs = 2 * std::int64_t{std::max(latencyTimerMs, 0)} * 1000;
    cost.slowdown = static_cast<double>(exchangeUs + heldUs) / static_cast<double>(exchangeUs);
    return cost;
}

void PacketScanner::feed(std::span<const std::uint8_t> bytes, std::chrono::milliseconds at) {
    for (const std::uint8_t byte : bytes) {
        take(byte, at);
    }
}

// The window takes bytes until it holds a packet's length. A valid packet is recorded and the
// window starts empty, so its bytes are never reused. Otherwise the oldest byte is dropped and the
// next byte tried, so a packet is found at any byte offset within the noise.
void PacketScanner::take(std::uint8_t byte, std::chrono::milliseconds at) {
    ++heard.bytes;
    window.bytes[held++] = byte;
    if (held < kPacketSize) {
        return;
    }
    if (window.isValid()) {
        record(window, at);
        held = 0;
        return;
    }
    std::copy(window.bytes.begin() + 1, window.bytes.end(), window.bytes.begin());
    held = kPacketSize - 1;
}

void PacketScanner::record(const CommandPacket& packet, std::chrono::milliseconds at) {
    ++heard.validPackets;
    std::int32_t drive = -1;
    switch (packet.command()) {
        case Command::Stat:
            // A gap is kept only after a first STAT, only when time moved forward (STATs fed in
            // one read share a time stamp), and only while the fixed array has room; later gaps
            // are dropped.
            if (heard.statPackets > 0 && at > heard.lastStat &&
                heard.statGapCount < heard.statGaps.size()) {
                heard.statGaps[heard.statGapCount++] = at - heard.lastStat;
            }
            heard.lastStat = at;
            ++heard.statPackets;
            drive = decodeStatRequest(packet).driveNum;
            break;
        case Command::Read:
            ++heard.readPackets;
            drive = decodeTrackRequest(packet).driveNum;
            break;
        case Command::Write:
            ++heard.writePackets;
            drive = decodeTrackRequest(packet).driveNum;
            break;
        case Command::Other:
            ++heard.otherPackets;
            break;
    }
    // Only drives 0 to 15 fit the mask; Other packets keep -1 and mark nothing.
    if (drive >= 0 && drive < 16) {
        heard.drivesAsked |= static_cast<std::uint16_t>(1u << drive);
    }
}

std::string textBanner(std::span<const std::uint8_t> firstBytes) {
    // Long enough that no run of letters inside a packet's fields passes for text.
    constexpr std::size_t kShortestBanner = 12;
    // textRun counts the leading printable ASCII, tab, CR and LF bytes, stopping at the first
    // other byte.
    std::size_t textRun = 0;
    bool lineEnd = false;
    for (const std::uint8_t byte : firstBytes) {
        const bool end = byte == '\r' || byte == '\n';
        if (!end && byte != '\t' && (byte < 0x20 || byte > 0x7e)) {
            break;
        }
        lineEnd = lineEnd || end;
        ++textRun;
    }
    // Fewer than 12 such bytes, or text with no line end, is not taken as a banner.
    if (textRun < kShortestBanner || !lineEnd) {
        return {};
    }
    std::string text;
    // A run of line ends becomes one space and trailing spaces are trimmed: "ser2net port\r\n"
    // gives "ser2net port".
    for (std::size_t i = 0; i < textRun; ++i) {
        const char c = static_cast<char>(firstBytes[i]);
        if (c == '\r' || c == '\n') {
            if (!text.empty() && text.back() != ' ') {
                text.push_back(' ');
            }
        } else {
            text.push_back(c);
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

LineState judgeLine(const PacketScanner::Summary& heard) {
    // One valid packet makes the line Heard, however much garbage came with it.
    if (heard.validPackets > 0) {
        return LineState::Heard;
    }
    return heard.bytes > 0 ? LineState::Garbage : LineState::Silent;
}

std::string describeController(const PacketScanner::Summary& heard) {
    std::vector<std::string> parts;
    // The STAT phrase: once; a count when no gaps were kept; otherwise the median gap.
    if (heard.statPackets == 1) {
        parts.push_back("\"STAT\" once");
    } else if (heard.statGapCount == 0 && heard.statPackets > 1) {
        parts.push_back("\"STAT\" " + std::to_string(heard.statPackets) + " times");
    } else if (heard.statPackets > 1) {
        // The median gap: a late read or a burst does not move it.
        std::array<std::chrono::milliseconds, PacketScanner::Summary::kStatGaps> gaps =
            heard.statGaps;
        const auto end = gaps.begin() + static_cast<std::ptrdiff_t>(heard.statGapCount);
        // The element at index count / 2 after nth_element is the median, the upper one for an
        // even count: gaps 90, 100, 110 and 400 ms give 110 ms.
        const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(heard.statGapCount / 2);
        std::nth_element(gaps.begin(), middle, end);
        parts.push_back("\"STAT\" every " + std::to_string(middle->count()) + " ms");
    }
    if (heard.readPackets > 0) {
        parts.push_back("\"READ\" " + std::to_string(heard.readPackets) + " times");
    }
    if (heard.writePackets > 0) {
        parts.push_back("\"WRIT\" " + std::to_string(heard.writePackets) + " times");
    }
    if (heard.otherPackets > 0) {
        parts.push_back(std::to_string(heard.otherPackets) + " other valid packets");
    }
    std::vector<std::string> drives;
    for (int drive = 0; drive < 16; ++drive) {
        if ((heard.drivesAsked & (1u << drive)) != 0) {
            drives.push_back(std::to_string(drive));
        }
    }
    std::string line = "the controller sends " + joined(parts, ", ");
    if (!drives.empty()) {
        // The drive list follows the packet phrases, in ascending drive order.
        line += (drives.size() == 1 ? ", drive " : ", drives ") + joined(drives, ", ");
    }
    return line;
}

std::string rateName(std::int32_t baudRate) {
    // A rate in baudChoices also gets its label in parentheses; any other rate is named by number
    // alone.
    for (const BaudChoice& choice : baudChoices) {
        if (choice.rate == baudRate) {
            return std::to_string(baudRate) + " baud (" + std::string(choice.text) + ")";
        }
    }
    return std::to_string(baudRate) + " baud";
}

Finding judgeLoopback(const LoopbackRound& round) {
    const std::string rate = rateName(round.baudRate);
    if (round.ok()) {
        return {Verdict::Ok, rate + ": all " + std::to_string(round.sent) + " bytes came back"};
    }
    // Nothing back points at the jumper. A short or wrong echo gives the count and, if one was
    // found, the first wrong byte's index.
    if (round.received == 0) {
        return {Verdict::Problem, rate + ": nothing came back; is the TX-RX jumper in place?"};
    }
    std::string text = rate + ": " + std::to_string(round.received) + " of " +
                       std::to_string(round.sent) + " bytes came back";
    if (round.firstMismatch) {
        text += ", the first wrong one at byte " + std::to_string(*round.firstMismatch);
    }
    return {Verdict::Problem, text + "; the adapter does not keep this rate"};
}

std::optional<std::string> listPortsPermissionHint(std::span<const DeniedPort> denied) {
    if (denied.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    std::vector<std::string> groups;
    for (const DeniedPort& port : denied) {
        paths.push_back(port.devicePath);
        // Groups leave out root and repeats; paths are sorted with naturalLess and groups
        // alphabetically.
        if (!port.group.empty() && port.group != "root" &&
            std::find(groups.begin(), groups.end(), port.group) == groups.end()) {
            groups.push_back(port.group);
        }
    }
    std::sort(paths.begin(), paths.end(), naturalLess);
    std::sort(groups.begin(), groups.end());
    return "Present but not allowed to you: " + joined(paths, ", ") + "; to use them, " +
           joinTheGroup(groups) + ".";
}

std::string missingPortHint(std::string_view port) {
    return "port \"" + std::string(port) +
           "\" does not exist; corvid-server --list-ports shows the ports there are";
}

}  // namespace corvid
