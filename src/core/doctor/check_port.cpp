/*
 * Diagnoses a serial port before serving: it reports the judged port facts, then either runs a
 * loopback test over a TX-RX jumper or listens for the controller's packets. runDoctor drives the
 * sequence. openAt opens the device at one rate and turns any failure into finding lines, and each
 * stage closes the device before the next one opens it. listenLine feeds received bytes to a
 * PacketScanner until a deadline read from the DoctorClock. When bytes arrive but no packet,
 * scanRates listens at every other rate. The result is an exit status: 0 only for a heard
 * controller or a passing loopback.
 */
#include "core/doctor/check_port.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/serial/baud_rates.h"

namespace corvid {
namespace {

constexpr std::size_t kLoopbackBytes = 256;

std::string seconds(std::chrono::milliseconds time) {
    // Rounds down to tenths and drops a zero tenth: 1500 ms gives "1.5 s", 2000 ms gives "2 s" and
    // 950 ms gives "0.9 s".
    const auto tenths = time.count() / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// Throws away whatever is queued, so a loopback round reads only its own pattern.
void drain(SerialDevice& device) {
    std::array<std::uint8_t, 256> sink{};
    while (device.readAvailable(sink) > 0) {
    }
}

bool openAt(SerialDevice& device, const std::string& port, std::int32_t rate, const LineSink& out) {
    const PortOpenResult opened = device.open(port, rate);
    if (opened.ok()) {
        return true;
    }
    const std::string reason = opened.reason.empty() ? "unknown error" : opened.reason;
    // A settings failure means the port opened but refused the rate, so the line names the rate.
    // Any other failure names the port, with a group hint when permission was denied.
    if (opened.failure == PortOpenResult::Failure::Settings) {
        out(findingLine(
            {Verdict::Problem, "the port does not take " + rateName(rate) + ": " + reason}));
    } else {
        out(findingLine({Verdict::Problem, "cannot open " + port + ": " + reason}));
        if (opened.permissionDenied) {
            out(findingLine({Verdict::Note,
                             "join the port's group: sudo usermod -aG dialout $USER, then log "
                             "out and in again"}));
        }
    }
    return false;
}

int runLoopback(const CheckRequest& request, SerialDevice& device, const ListenTimes& times,
                const LineSink& out) {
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
        // A rate that cannot be opened counts as a failure, but the loop goes on so that every
        // rate gets its own line.
        if (!openAt(device, request.port, rate, out)) {
            allOk = false;
            continue;
        }
        const LoopbackRound round = loopbackRound(device, rate, times.loopbackSlack);
        device.close();
        out(findingLine(judgeLoopback(round)));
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
    // The rate already tried is skipped, and the first rate that yields a valid packet ends the
    // scan. Each rate before it gets a note: "nothing", or its byte count.
    for (const BaudChoice& choice : baudChoices) {
        if (choice.rate == tried) {
            continue;
        }
        if (!openAt(device, request.port, choice.rate, out)) {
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
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

PacketScanner::Summary listenLine(SerialDevice& device, DoctorClock& clock,
                                  std::chrono::milliseconds duration,
                                  std::chrono::milliseconds pollWait) {
    PacketScanner scanner;
    std::array<std::uint8_t, 512> buf{};
    const std::chrono::milliseconds deadline = clock.now() + duration;
    // The deadline is fixed once; the loop ends only when the clock reaches it, or when the device
    // is lost with nothing read.
    for (std::chrono::milliseconds now = clock.now(); now < deadline; now = clock.now()) {
        std::size_t n = device.readAvailable(buf);
        if (n == 0) {
            // With nothing queued, waits for a single byte, but no longer than pollWait or the
            // time left. The next pass then drains whatever followed it.
            n = device.readWithin(std::span(buf).first(1), std::min(pollWait, deadline - now));
        }
        if (n > 0) {
            scanner.feed(std::span(buf).first(n), clock.now());
        } else if (device.lost()) {
            break;
        }
    }
    return scanner.summary();
}

LoopbackRound loopbackRound(SerialDevice& device, std::int32_t baudRate,
                            std::chrono::milliseconds slack) {
    // Each byte holds its own index from 0 to 255, so every value occurs exactly once in the
    // pattern.
    std::array<std::uint8_t, kLoopbackBytes> pattern{};
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<std::uint8_t>(i);
    }
    drain(device);
    device.write(pattern);
    // Ten bits a byte on the line, and the slack for the adapter and the system.
    const auto lineTime = std::chrono::milliseconds(
        static_cast<std::int64_t>(pattern.size()) * 10 * 1000 / std::max(baudRate, 1) + 1);
    std::array<std::uint8_t, kLoopbackBytes> back{};
    LoopbackRound round;
    round.baudRate = baudRate;
    round.sent = pattern.size();
    // At 9600 baud the wait is 256*10*1000/9600 = 266 ms, plus 1, giving 267 ms plus the slack; at
    // 403200 baud it is 7 ms plus the slack.
    round.received = device.readWithin(back, lineTime + slack);
    // Only the bytes that came back are compared, so a short but correct reply leaves
    // firstMismatch unset and shows up only in the received count.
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
    // Without a requested rate, the first entry of baudChoices is used.
    const std::int32_t rate = request.baudRate.value_or(baudChoices[0].rate);
    out("Checking " + request.port + ".");
    const PortReport report = judgePort(facts, rate);
    for (const Finding& finding : report.findings) {
        out(findingLine(finding));
    }
    if (report.blocking) {
        out("The port cannot be used as it is; fix the problem above and check again.");
        return 1;
    }
    if (request.loopback) {
        return runLoopback(request, device, times, out);
    }
    if (!openAt(device, request.port, rate, out)) {
        return 1;
    }
    out("Listening at " + rateName(rate) + " for " + seconds(times.first) + "...");
    const PacketScanner::Summary heard = listenLine(device, clock, times.first, times.pollWait);
    device.close();
    // Heard returns 0. Silent returns 1 with cabling advice. Garbage falls through to the rate
    // scan.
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
    if (const auto found = scanRates(request, rate, device, clock, times, out)) {
        out("The controller speaks at " + rateName(*found) + ": use --baud " +
            std::to_string(*found) + " (or set the controller to " + std::to_string(rate) + ").");
        // Finding the controller at another rate still returns 1, because the rate that was
        // checked does not match it.
        return 1;
    }
    out("No rate gives valid packets: check the cable's wiring and ground, and that nothing else "
        "is connected to the line.");
    return 1;
}

}  // namespace corvid
