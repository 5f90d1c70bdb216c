/*
 * Runs the port doctor. runDoctor weighs the port facts already gathered. It then either loops a
 * pattern back at each rate, or opens the port, reports the adapter's settings and listens; if
 * only garbage arrives, it scans the other rates. runNetworkDoctor does the same for a TCP or RFC
 * 2217 bridge, adding reachability and banner checks. listenLine feeds each byte read into a
 * PacketScanner until a deadline on the DoctorClock. Each rate gets its own open and close, and
 * findings go to the LineSink as formatted lines.
 */
#include "app/doctor/check_port.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/protocol/baud_rates.h"
#include "core/protocol/line_address.h"

namespace corvid {
namespace {

// One pass over every byte value, 0 to 255, so any dropped or altered value shows in the round.
constexpr std::size_t kLoopbackBytes = 256;

std::string seconds(std::chrono::milliseconds time) {
    // Truncates to tenths and leaves out a zero tenth: 3000 ms gives "3 s", and 1550 or 1599 ms
    // give "1.5 s".
    const auto tenths = time.count() / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// Throws away whatever is queued, so a loopback round reads only its own pattern.
void drain(SerialDevice& device) {
    std::array<std::uint8_t, 256> sink{};
    // Reads in 256-byte chunks until nothing is queued; the loop body is empty because the bytes
    // are discarded.
    while (device.readAvailable(sink) > 0) {
    }
}

// Opens the port at one rate. On failure it writes one problem line, blaming the rate when the
// port refused the settings and the port otherwise, and adds the permission advice when access was
// denied. `answer` receives the result either way, so the caller can read the adapter's facts.
bool openAt(SerialDevice& device, const std::string& port, std::int32_t rate,
            const std::string& deniedAdvice, const LineSink& out,
            PortOpenResult* answer = nullptr) {
    const PortOpenResult opened = device.open(port, rate);
    if (answer != nullptr) {
        *answer = opened;
    }
    if (opened.ok()) {
        return true;
    }
    // Keeps the problem line readable when the device gives no reason.
    const std::string reason = opened.reason.empty() ? "unknown error" : opened.reason;
    if (opened.failure == PortOpenResult::Failure::Settings) {
        out(findingLine(
            {Verdict::Problem, "the port does not take " + rateName(rate) + ": " + reason}));
    } else {
        out(findingLine({Verdict::Problem, "cannot open " + port + ": " + reason}));
        if (opened.permissionDenied && !deniedAdvice.empty()) {
            out(findingLine({Verdict::Note, deniedAdvice}));
        }
    }
    return false;
}

int runLoopback(const CheckRequest& request, SerialDevice& device, const ListenTimes& times,
                const LineSink& out) {
    // Either only the rate asked for, or every rate in baudChoices in its order.
    std::vector<std::int32_t> rates;
    if (request.baudRate) {
        rates.push_back(*request.baudRate);
    } else {
        for (const BaudChoice& choice : baudChoices) {
            rates.push_back(choice.rate);
        }
    }
    out("Loopback: sending " + std::to_string(kLoopbackBytes) +
        " bytes at each rate and expecting them back over the TX-RX jumper.");
    bool allOk = true;
    for (const std::int32_t rate : rates) {
        // A rate that will not open fails the whole loopback, but the remaining rates are still
        // tried.
        if (!openAt(device, request.port, rate, request.deniedAdvice, out)) {
            allOk = false;
            continue;
        }
        const LoopbackRound round = loopbackRound(device, rate, times.loopbackSlack);
        // Closed before the next rate, so each round starts from a fresh open.
        device.close();
        out(findingLine(judgeLoopback(round)));
        // Stays true only if every rate opened and returned its pattern intact; the exit code
        // follows it.
        allOk = allOk && round.ok();
    }
    out(allOk ? "The adapter passes: everything it sent came back at every rate."
              : "The adapter fails the loopback at the rates above.");
    return allOk ? 0 : 1;
}

// Bytes but no packet: the controller may speak at another rate. Tries every other one.
std::optional<std::int32_t> scanRates(const CheckRequest& request, std::int32_t tried,
                                      SerialDevice& device, DoctorClock& clock,
                                      const ListenTimes& times, const LineSink& out) {
    // Stops at the first rate where a valid packet is heard. Each other rate gets a note line; a
    // rate that fails to open has already had its problem line written by openAt.
    for (const BaudChoice& choice : baudChoices) {
        if (choice.rate == tried) {
            continue;
        }
        // An open failure here does not end the scan; that rate is simply skipped.
        if (!openAt(device, request.port, choice.rate, request.deniedAdvice, out)) {
            continue;
        }
        const PacketScanner::Summary heard =
            listenLine(device, clock, times.perRate, times.pollWait);
        device.close();
        const LineState state = judgeLine(heard);
        if (state == LineState::Heard) {
            out(findingLine(
                {Verdict::Ok, "at " + rateName(choice.rate) + ": " + describeController(heard)}));
            return choice.rate;
        }
        out(findingLine(
            {Verdict::Note, "at " + rateName(choice.rate) + ": " +
                                (state == LineState::Silent
                                     ? "nothing"
                                     : std::to_string(heard.bytes) + " bytes, no valid packet")}));
    }
    return std::nullopt;
}

}  // namespace

std::chrono::milliseconds SteadyDoctorClock::now() {
    // Time since the steady clock's epoch; only differences between readings mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

PacketScanner::Summary listenLine(SerialDevice& device, DoctorClock& clock,
                                  std::chrono::milliseconds duration,
                                  std::chrono::milliseconds pollWait, FirstBytes* first) {
    PacketScanner scanner;
    std::array<std::uint8_t, 512> buf{};
    // The deadline is fixed once, so slow reads shorten the listening rather than extend it.
    const std::chrono::milliseconds deadline = clock.now() + duration;
    for (std::chrono::milliseconds now = clock.now(); now < deadline; now = clock.now()) {
        // Takes whatever is queued without waiting. Only when nothing is queued does it wait for
        // one byte, for at most pollWait or the time left. With 5 ms left and a 20 ms pollWait, it
        // waits 5 ms.
        std::size_t n = device.readAvailable(buf);
        if (n == 0) {
            n = device.readWithin(std::span(buf).first(1), std::min(pollWait, deadline - now));
        }
        if (n > 0 && first != nullptr) {
            // `first` fills up to its 256 bytes; once full, `kept` is zero and later bytes go only
            // to the scanner.
            const std::size_t kept = std::min(n, first->bytes.size() - first->count);
            std::copy_n(buf.begin(), kept, first->bytes.begin() + first->count);
            first->count += kept;
        }
        if (n > 0) {
            // Stamped with the clock after the read, so the scanner's STAT gaps follow arrival
            // times.
            scanner.feed(std::span(buf).first(n), clock.now());
        } else if (device.lost()) {
            break;
        }
    }
    return scanner.summary();
}

LoopbackRound loopbackRound(SerialDevice& device, std::int32_t baudRate,
                            std::chrono::milliseconds slack) {
    std::array<std::uint8_t, kLoopbackBytes> pattern{};
    // Byte i holds value i, so a mismatch's index also names the value that went wrong.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<std::uint8_t>(i);
    }
    // Old bytes still queued would otherwise be read back as part of the echo.
    drain(device);
    device.write(pattern);
    // Ten bits a byte on the line, and the slack for the adapter and the system.
    const auto lineTime = std::chrono::milliseconds(
        static_cast<std::int64_t>(pattern.size()) * 10 * 1000 / std::max(baudRate, 1) + 1);
    std::array<std::uint8_t, kLoopbackBytes> back{};
    LoopbackRound round;
    round.baudRate = baudRate;
    round.sent = pattern.size();
    // At 9600 baud the line time is 256 × 10 × 1000 / 9600 + 1 = 267 ms, so with the default 500
    // ms of slack the read waits up to 767 ms. max(rate, 1) keeps the division away from zero.
    round.received = device.readWithin(back, lineTime + slack);
    // Only the bytes that came back are compared. firstMismatch stays unset when they all match,
    // even if fewer than 256 arrived; the short count shows that.
    const auto mismatch =
        std::mismatch(pattern.begin(),
                      pattern.begin() + static_cast<std::ptrdiff_t>(round.received), back.begin());
    if (mismatch.first != pattern.begin() + static_cast<std::ptrdiff_t>(round.received)) {
        round.firstMismatch = static_cast<std::size_t>(mismatch.first - pattern.begin());
    }
    return round;
}

int runDoctor(const CheckRequest& request, const PortFacts& facts, SerialDevice& device,
              DoctorClock& clock, const ListenTimes& times, const LineSink& out) {
    // With no rate asked for, the first entry of baudChoices is used, the same rate the network
    // check starts from.
    const std::int32_t rate = request.baudRate.value_or(baudChoices[0].rate);
    out("Checking " + request.port + ".");
    const PortReport report = judgePort(facts);
    for (const Finding& finding : report.findings) {
        out(findingLine(finding));
    }
    // A blocking finding ends the check before any open is tried.
    if (report.blocking) {
        out("The port cannot be used as it is; fix the problem above and check again.");
        return 1;
    }
    // A loopback checks only the adapter; the controller is never listened to.
    if (request.loopback) {
        return runLoopback(request, device, times, out);
    }
    PortOpenResult opened;
    if (!openAt(device, request.port, rate, request.deniedAdvice, out, &opened)) {
        return 1;
    }
    // The latency timer is read only now, after the open, and only when the request supplies a
    // reader.
    const OpenedPortFacts adapter{
        .lowLatency = opened.lowLatency,
        .driverBaudRate = opened.driverBaudRate,
        .latencyTimer = request.readLatencyTimer ? request.readLatencyTimer() : std::nullopt};
    for (const Finding& finding : judgeOpenedPort(adapter, rate)) {
        out(findingLine(finding));
    }
    out("Listening at " + rateName(rate) + " for " + seconds(times.first) + "...");
    const PacketScanner::Summary heard = listenLine(device, clock, times.first, times.pollWait);
    // Closed before judging. scanRates opens and closes the device again for each rate it tries.
    device.close();
    switch (judgeLine(heard)) {
        case LineState::Heard:
            out(findingLine({Verdict::Ok, describeController(heard)}));
            out("The controller is there: serve it with corvid-server --headless --port " +
                request.port + " --baud " + std::to_string(rate) + ".");
            return 0;
        case LineState::Silent:
            out(findingLine({Verdict::Problem, "nothing arrived in " + seconds(times.first)}));
            out("Check that the cable is a null-modem (crossed) cable and firmly in, that the "
                "controller is powered and waiting for its drives, and which rate it is set to.");
            return 1;
        case LineState::Garbage:
            break;
    }
    out(findingLine({Verdict::Problem, std::to_string(heard.bytes) +
                                           " bytes arrived but no valid packet: the line is "
                                           "alive, perhaps at another rate"}));
    out("Trying the other rates...");
    // Even when another rate works the result is 1, because the controller was not heard at the
    // rate checked.
    if (const auto found = scanRates(request, rate, device, clock, times, out)) {
        out("The controller speaks at " + rateName(*found) + ": use --baud " +
            std::to_string(*found) + " (or set the controller to " + std::to_string(rate) + ").");
        return 1;
    }
    out("No rate gives valid packets: check the cable's wiring and ground, and that nothing else "
        "is connected to the line.");
    return 1;
}

namespace {

std::string endpointText(const LineAddress& line) {
    // A colon in the host marks an IPv6 literal, which is bracketed to keep it apart from the
    // port: "::1" with 4000 gives "[::1]:4000".
    const bool v6 = line.host.find(':') != std::string::npos;
    return (v6 ? "[" + line.host + "]" : line.host) + ":" + std::to_string(line.port);
}

void sayUnreached(const PortOpenResult& opened, const LineAddress& line, const LineSink& out) {
    const std::string where = endpointText(line);
    const std::string reason = opened.reason.empty() ? "unknown error" : opened.reason;
    // The flags are checked in this order, and only the first one set decides the message.
    if (opened.refused) {
        out(findingLine({Verdict::Problem, "refused: nothing listens at " + where}));
        out("Check that the bridge runs and which TCP port it accepts on (ser2net: the "
            "connection's accepter line, such as \"accepter: tcp,4000\").");
    } else if (opened.unreachable) {
        out(findingLine({Verdict::Problem, "unreachable: " + where + " (" + reason + ")"}));
        out("Check the bridge's address, that it is on this network, and any firewall between.");
    } else if (opened.notFound) {
        out(findingLine({Verdict::Problem, "no such host: " + line.host + " (" + reason + ")"}));
    } else if (opened.failure == PortOpenResult::Failure::Settings) {
        out(findingLine({Verdict::Problem, "connected to " + where + ", but " + reason}));
    } else {
        out(findingLine({Verdict::Problem, "cannot connect to " + where + ": " + reason}));
    }
}

void sayBanner(const std::string& banner, const LineAddress& line, const LineSink& out) {
    out(findingLine({Verdict::Problem, "the bridge sends text as a connection opens: \"" + banner +
                                           "\"; the controller's first packet is lost in it"}));
    // The ser2net-specific advice is chosen only when that name appears in the banner text.
    if (banner.find("ser2net") != std::string::npos) {
        out("That is ser2net's banner: remove \"banner: *banner\" from the options of the "
            "connection on port " +
            std::to_string(line.port) + " in /etc/ser2net.yaml, then restart ser2net.");
    } else {
        out("Turn the bridge's banner or greeting off in its settings.");
    }
}

}  // namespace

int runNetworkDoctor(const CheckRequest& request, SerialDevice& device, DoctorClock& clock,
                     const ListenTimes& times, const LineSink& out) {
    const ParsedLine parsed = parseLineName(request.port);
    // A name that does not parse ends the check before any connection is tried.
    if (!parsed.line) {
        out(findingLine({Verdict::Problem, parsed.error}));
        return 1;
    }
    const LineAddress& line = *parsed.line;
    // Only an RFC 2217 bridge takes the rate from here. A raw TCP line is opened with the rate
    // too, but messages and advice leave it out.
    const bool rfc2217 = line.kind == LineKind::Rfc2217;
    const std::int32_t rate = request.baudRate.value_or(baudChoices[0].rate);
    out("Checking " + request.port + ".");
    const PortOpenResult opened = device.open(request.port, rate);
    if (!opened.ok()) {
        sayUnreached(opened, line, out);
        return 1;
    }
    out(findingLine(
        {Verdict::Ok, "connected to " + endpointText(line) +
                          (rfc2217 ? "; the bridge set its line to " + rateName(rate) +
                                         ", 8 data bits, no parity, one stop bit, no flow control"
                                   : "")}));
    out("Listening for " + seconds(times.first) + "...");
    FirstBytes first;
    const PacketScanner::Summary heard =
        listenLine(device, clock, times.first, times.pollWait, &first);
    // Whether the bridge dropped the connection is read before the close and reported after any
    // banner.
    const bool gone = device.lost();
    device.close();
    const std::string banner = textBanner(first.held());
    if (!banner.empty()) {
        sayBanner(banner, line, out);
    }
    if (gone) {
        out(findingLine({Verdict::Problem, "the bridge closed the connection"}));
    }
    switch (judgeLine(heard)) {
        case LineState::Heard:
            out(findingLine({Verdict::Ok, describeController(heard)}));
            // A banner gives 1 even when packets were heard, because the controller's first packet
            // is lost in it.
            if (!banner.empty()) {
                return 1;
            }
            out("The controller is there: serve it with corvid-server --headless --port " +
                request.port + (rfc2217 ? " --baud " + std::to_string(rate) : "") + ".");
            return 0;
        case LineState::Silent:
            out(findingLine({Verdict::Problem, "nothing arrived in " + seconds(times.first)}));
            out("Check the bridge's serial side: its device, its rate, the cable to the "
                "controller, and that the controller is powered and waiting for its drives.");
            return 1;
        case LineState::Garbage:
            break;
    }
    // Every byte heard lies within the captured first bytes, and the capture did not fill up, so
    // nothing arrived beyond the banner's run. For example, 40 heard and 40 captured of 256
    // qualify. A full capture of 256 does not, since more may have followed.
    if (!banner.empty() && static_cast<std::size_t>(heard.bytes) <= first.count &&
        first.count < first.bytes.size()) {
        // The banner was all there was.
        out(findingLine(
            {Verdict::Problem, "nothing but the banner arrived in " + seconds(times.first)}));
        return 1;
    }
    out(findingLine({Verdict::Problem, std::to_string(heard.bytes) +
                                           " bytes arrived but no valid packet: garbage at " +
                                           rateName(rate)}));
    // A raw TCP line's serial rate cannot be changed from here, so no scan is tried.
    if (!rfc2217) {
        out("A raw bridge sets its serial rate itself: check it matches the controller (ser2net: "
            "the connector's rate, such as \"403200n81\"), or use rfc2217:" +
            endpointText(line) + " to set it from here.");
        return 1;
    }
    out("Trying the other rates...");
    if (const auto found = scanRates(request, rate, device, clock, times, out)) {
        out("The controller speaks at " + rateName(*found) + ": use --baud " +
            std::to_string(*found) + " (or set the controller to " + std::to_string(rate) + ").");
        return 1;
    }
    out("No rate gives valid packets: check the bridge's serial wiring and that nothing else is "
        "connected to the line.");
    return 1;
}

}  // namespace corvid
