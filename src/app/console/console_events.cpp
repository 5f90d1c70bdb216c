/*
 * Turns serving events into one-line text and writes it to two streams. The trace stream gets a
 * time-stamped line for each packet that is received, dropped or answered. The error stream gets
 * port errors, a lost or reopened port, and a stopped history. The free describe functions build
 * the text, and each ConsoleEvents handler only passes it on. An empty description, or a null
 * trace stream, prints nothing to the trace. The clock given to the constructor supplies the time
 * since midnight that traceTimestamp formats.
 */
#include "app/console/console_events.h"

#include <array>

#include "core/session/port_state_text.h"

namespace corvid {

namespace {

// Two upper-case hex digits per byte with one space between them: {0x0A, 0xFF} gives "0A FF", and
// no bytes give an empty string.
std::string hexBytes(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<char, 16> kDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::string out;
    for (const std::uint8_t b : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Letters as they came; bytes that are not printable show as '?'.
std::string printable(std::string_view letters) {
    std::string out(letters);
    for (char& c : out) {
        // char may be signed, so bytes at 0x80 and above can compare as negative and fall under
        // the first test; either way they become '?'.
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return out;
}

std::string trackText(const TrackRequest& r) {
    return "drive " + std::to_string(r.driveNum) + " track " + std::to_string(r.trackNum) +
           " length " + std::to_string(r.trackLen);
}

std::string twoDigits(long long n) {
    // Pads to two digits only; the hours passed in are below 24 because of the wrap in
    // traceTimestamp.
    return n < 10 ? "0" + std::to_string(n) : std::to_string(n);
}

}  // namespace

std::string traceTimestamp(std::chrono::milliseconds sinceMidnight) {
    // Wraps into one day, so a count past midnight starts again at 00:00:00.000. For example,
    // 3723004 ms gives 3723 s and 4 ms, which is "01:02:03.004".
    const long long total = sinceMidnight.count() % (24LL * 3600 * 1000);
    const long long ms = total % 1000;
    const long long s = total / 1000;
    std::string millis = std::to_string(ms);
    // Left-pads the milliseconds to three digits: 4 becomes "004".
    millis.insert(0, 3 - millis.size(), '0');
    return twoDigits(s / 3600) + ":" + twoDigits(s / 60 % 60) + ":" + twoDigits(s % 60) + "." +
           millis;
}

std::string describeReceived(const CommandPacket& packet) {
    switch (packet.command()) {
        case Command::Read:
            return "got READ " + trackText(decodeTrackRequest(packet));
        case Command::Write:
            return "got WRIT " + trackText(decodeTrackRequest(packet));
        case Command::Stat: {
            const StatRequest r = decodeStatRequest(packet);
            return "got STAT drive " + std::to_string(r.driveNum) + " head " +
                   (r.headStatus != 0 ? "loaded" : "unloaded") + " track " +
                   std::to_string(r.trackNum);
        }
        // Command::Other gives an empty string, which line() skips, so such packets leave no
        // trace.
        case Command::Other:
            break;
    }
    return {};
}

std::string describeDropped(DropReason reason, std::span<const std::uint8_t> bytes) {
    switch (reason) {
        case DropReason::BadChecksum:
            return "dropped, bad checksum: " + hexBytes(bytes);
        case DropReason::UnknownCommand: {
            // Uses at most the first four bytes as the command letters, fewer when the packet is
            // shorter, and then shows every byte in hex.
            const std::string_view letters(reinterpret_cast<const char*>(bytes.data()),
                                           bytes.size() < 4 ? bytes.size() : 4);
            return "dropped, unknown letters \"" + printable(letters) + "\": " + hexBytes(bytes);
        }
        case DropReason::CutByQuietPoll:
            return "dropped, cut by a quiet poll after " + std::to_string(bytes.size()) +
                   " bytes: " + hexBytes(bytes);
    }
    return {};
}

std::string describeReply(std::string_view letters, std::uint16_t param1) {
    if (letters == "STAT") {
        std::string drives;
        // A STAT reply's param1 is a bitmask with bit i set for each loaded drive i: 0x0005 gives
        // "loaded drives: 0 2", and 0 gives " none".
        for (int i = 0; i < 16; ++i) {
            if ((param1 >> i) & 1u) {
                drives.append(" ");
                drives.append(std::to_string(i));
            }
        }
        return "sent STAT, loaded drives:" + (drives.empty() ? std::string(" none") : drives);
    }
    std::string text = "sent " + std::string(letters) + " status " + std::to_string(param1);
    if (letters == "WRIT") {
        text.append(param1 == 0 ? " (accepted)" : " (refused)");
    } else if (letters == "WSTA") {
        // Only statuses 0 and 2 have their own words for WSTA; every other status is read as the
        // image taking fewer bytes.
        text.append(param1 == 0   ? " (written)"
                    : param1 == 2 ? " (bad block)"
                                  : " (image took fewer bytes)");
    }
    return text;
}

std::string describeTrackSent(const TrackRequest& request) {
    return "sent track block, " + trackText(request);
}

std::string describeUnanswered(const TrackRequest& request, SilentRead why) {
    // Starts empty, so a SilentRead value outside the three cases still gives a line, with an
    // empty reason.
    const char* reason = "";
    switch (why) {
        case SilentRead::EmptySlot:
            reason = "no image in the drive";
            break;
        case SilentRead::TooLong:
            reason = "length above 8192";
            break;
        case SilentRead::ShortImage:
            reason = "the image ends before the track does";
            break;
    }
    return "no answer to READ " + trackText(request) + ": " + reason;
}

std::string describeRefusedWrite(const TrackRequest& request, RefusedWrite why) {
    switch (why) {
        case RefusedWrite::WriteProtected:
            return "refused WRIT " + trackText(request) + ": the drive is write-protected";
    }
    // Any other reason gives an empty string, which line() skips.
    return {};
}

ConsoleEvents::ConsoleEvents(std::FILE* traceTo, std::FILE* errorsTo, Clock clock)
    : trace(traceTo), errors(errorsTo), timeOfDay(std::move(clock)) {}

void ConsoleEvents::showPortError(std::string_view message) {
    // Port errors go to the error stream, not the trace, so they show even when no trace stream
    // was given; the flush sends them out at once.
    std::fprintf(errors, "corvid-server: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(errors);
}

void ConsoleEvents::packetReceived(const CommandPacket& packet) {
    line(describeReceived(packet));
}

void ConsoleEvents::packetDropped(DropReason reason, std::span<const std::uint8_t> bytes) {
    line(describeDropped(reason, bytes));
}

void ConsoleEvents::replySent(std::string_view letters, std::uint16_t param1) {
    line(describeReply(letters, param1));
}

void ConsoleEvents::trackSent(const TrackRequest& request) {
    line(describeTrackSent(request));
}

void ConsoleEvents::readUnanswered(const TrackRequest& request, SilentRead why) {
    line(describeUnanswered(request, why));
}

void ConsoleEvents::writeRefused(const TrackRequest& request, RefusedWrite why) {
    line(describeRefusedWrite(request, why));
}

void ConsoleEvents::portChanged(const PortStatus& status) {
    // The start line said the port opened; after it, only a lost port and its return are news.
    if (status.state != PortState::Lost && status.state != PortState::Reopened) {
        return;
    }
    const std::string text = describePortState(status);
    std::fprintf(errors, "corvid-server: %s\n", text.c_str());
    std::fflush(errors);
}

void ConsoleEvents::historyStopped(std::string_view text) {
    // History stopping is always reported on the error stream, whatever the trace setting.
    std::fprintf(errors, "corvid-server: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(errors);
}

void ConsoleEvents::line(const std::string& text) {
    // Without a trace stream every trace handler does nothing, and an empty description is never
    // stamped.
    if (trace == nullptr || text.empty()) {
        return;
    }
    // The clock is read only when a line is actually written.
    const std::string stamp = traceTimestamp(timeOfDay());
    std::fprintf(trace, "%s %s\n", stamp.c_str(), text.c_str());
    // Each line goes out at once: a trace read through a pipe must not lag behind the line.
    std::fflush(trace);
}

}  // namespace corvid
