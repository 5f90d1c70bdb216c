/*
 * Plays the controller side of the serial track protocol against a SerialPort. Each request (stat,
 * read, write) first takes and clears the one pending Fault and drains bytes left on the line. It
 * then sends a 10-byte command packet and waits for an answer within the reply timeout plus the
 * line time of the bytes expected. Answers are checked for length, checksum and letters in that
 * order, and each result carries an Outcome with readable problem text. read and write share the
 * block buffer, so a read's data stays valid only until the next read or write.
 */
#include "controller/controller.h"

#include <algorithm>
#include <array>
#include <thread>

#include "core/protocol/packet.h"
#include "core/protocol/serial_port.h"

namespace corvid {

namespace {

// A reply status as it travels in param1.
template <typename Status>
constexpr std::uint16_t wire(Status status) {
    return static_cast<std::uint16_t>(status);
}

struct NamedFault {
    std::string_view name;
    Fault fault;
};
// The one table behind faultNamed, faultName and faultNames; faultNames lists the faults in this
// order.
constexpr std::array<NamedFault, 5> kFaults{{
    {"bad-checksum", Fault::BadPacketChecksum},
    {"cut-packet", Fault::CutPacket},
    {"short-block", Fault::ShortBlock},
    {"bad-block-checksum", Fault::BadBlockChecksum},
    {"quiet", Fault::GoQuiet},
}};

// Anything more waiting than this before a request is a line that never stops talking.
constexpr std::size_t kDiscardLimit = 1 << 20;

// A '$' and four upper-case hex digits, high nibble first: 0x1A2 gives "$01A2".
std::string hexWord(std::uint16_t value) {
    static constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string out = "$";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kDigits[(value >> shift) & 0x0F]);
    }
    return out;
}

std::string printableLetters(const CommandPacket& packet) {
    std::string out(packet.letters());
    for (char& c : out) {
        // Bytes outside printable ASCII become '?', so garbled letters can go into a problem
        // message.
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return out;
}

CommandPacket trackRequest(TrackCommand command, std::int32_t drive, std::int32_t track,
                           std::int32_t length) {
    return encodeTrackRequest(command, {.driveNum = drive, .trackNum = track, .trackLen = length});
}

}  // namespace

std::optional<Fault> faultNamed(std::string_view name) {
    for (const NamedFault& f : kFaults) {
        if (f.name == name) {
            return f.fault;
        }
    }
    // Unknown names, including "none", find nothing.
    return std::nullopt;
}

std::string_view faultName(Fault fault) {
    for (const NamedFault& f : kFaults) {
        if (f.fault == fault) {
            return f.name;
        }
    }
    // Any value not in the table, Fault::None among them, reads as "none".
    return "none";
}

std::string faultNames() {
    std::string names;
    for (const NamedFault& f : kFaults) {
        if (!names.empty()) {
            names.append(", ");
        }
        names.append(f.name);
    }
    return names;
}

void SleepPacer::pause(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

Controller::Controller(SerialPort& line, Pacer& waits, ControllerSettings settings)
    : port(line), pacer(waits), config(settings), block(kTrackBufSize) {}

Fault Controller::takeFault() {
    // A fault applies to one request only; reading it clears it, so the next request runs
    // normally.
    const Fault fault = pendingFault;
    pendingFault = Fault::None;
    return fault;
}

void Controller::discardWaiting() {
    std::array<std::uint8_t, 256> scrap{};
    std::size_t dropped = 0;
    // Stale bytes from an earlier exchange would otherwise be taken as this request's answer;
    // stopping after kDiscardLimit bytes keeps a line that never stops talking from holding the
    // request forever.
    while (dropped < kDiscardLimit) {
        const std::size_t n = port.readAvailable(scrap);
        if (n == 0) {
            return;
        }
        dropped += n;
    }
}

void Controller::sendRequest(const CommandPacket& packet, Fault fault) {
    CommandPacket out = packet;
    switch (fault) {
        case Fault::BadPacketChecksum: {
            // Bytes 8 and 9 get the checksum plus one, low byte first; 0xFFFF wraps to 0x0000.
            const auto wrong = static_cast<std::uint16_t>(packet.checksum() + 1);
            out.bytes[8] = static_cast<std::uint8_t>(wrong & 0xFF);
            out.bytes[9] = static_cast<std::uint8_t>(wrong >> 8);
            break;
        }
        case Fault::CutPacket:
            // Splits the packet after its four letters, with cutGap of silence between the halves.
            port.write(std::span<const std::uint8_t>(out.bytes).first(4));
            pacer.pause(config.cutGap);
            port.write(std::span<const std::uint8_t>(out.bytes).subspan(4));
            return;
        case Fault::GoQuiet:
            // Nothing goes on the line.
            return;
        default:
            break;
    }
    port.write(out.bytes);
}

std::chrono::milliseconds Controller::lineTime(std::size_t bytes) const {
    // Ten bits a byte on the line: start, eight data bits, stop.
    const auto rate = static_cast<std::uint64_t>(std::max(config.baudRate, 1));
    // The rate is clamped to at least 1, and the result is rounded up: 10 bytes at 9600 baud give
    // (100000 + 9599) / 9600 = 11 ms.
    return std::chrono::milliseconds((bytes * 10 * 1000 + rate - 1) / rate);
}

Controller::Reply Controller::awaitReply(std::string_view letters, std::chrono::milliseconds wait) {
    Reply reply;
    const std::size_t got = port.readWithin(reply.packet.bytes, wait);
    if (got == 0) {
        reply.outcome = Outcome::NoAnswer;
        reply.problem = "no \"" + std::string(letters) + "\" reply";
        return reply;
    }
    reply.outcome = Outcome::BadAnswer;
    // From here on the outcome stays BadAnswer unless all three checks pass.
    if (got < kPacketSize) {
        reply.problem = "the \"" + std::string(letters) + "\" reply was cut short after " +
                        std::to_string(got) + " of 10 bytes";
    } else if (!reply.packet.isValid()) {
        reply.problem = "the reply's checksum " + hexWord(reply.packet.checksum()) +
                        " does not match its bytes";
    } else if (reply.packet.letters() != letters) {
        reply.problem = "expected a \"" + std::string(letters) + "\" reply, got \"" +
                        printableLetters(reply.packet) + "\"";
    } else {
        reply.outcome = Outcome::Ok;
    }
    return reply;
}

StatResult Controller::stat(std::int32_t drive, bool headLoaded, std::int32_t track) {
    StatResult result;
    const Fault fault = takeFault();
    discardWaiting();
    // param1 holds the drive in its low byte and bit 8 for a loaded head: drive 1 with its head
    // loaded gives 0x0101.
    const auto param1 = static_cast<std::uint16_t>((drive & 0xFF) | (headLoaded ? 0x0100 : 0));
    sendRequest(CommandPacket::make("STAT", param1, static_cast<std::uint16_t>(track)), fault);
    // Nothing was sent, so it waits out the reply timeout as a silent line would and returns
    // without setting an outcome.
    if (fault == Fault::GoQuiet) {
        pacer.pause(config.replyTimeout);
        result.problem = "went quiet";
        return result;
    }
    Reply reply = awaitReply("STAT", config.replyTimeout + lineTime(kPacketSize));
    result.outcome = reply.outcome;
    result.problem = std::move(reply.problem);
    // The mask is taken from whatever arrived, even when the answer is bad.
    result.mask = reply.packet.param2();
    return result;
}

ReadResult Controller::read(std::int32_t drive, std::int32_t track, std::int32_t length) {
    ReadResult result;
    const Fault fault = takeFault();
    discardWaiting();
    sendRequest(trackRequest(TrackCommand::Read, drive, track, length), fault);
    if (fault == Fault::GoQuiet) {
        pacer.pause(config.replyTimeout);
        result.problem = "went quiet";
        return result;
    }
    // The track data and its two-byte checksum: a 4384-byte track expects 4386 bytes.
    const auto want = static_cast<std::size_t>(length) + 2;
    // The buffer only grows, so after a long track it stays large.
    if (block.size() < want) {
        block.resize(want);
    }
    const std::span<std::uint8_t> into(block.data(), want);
    const std::size_t got = port.readWithin(into, config.replyTimeout + lineTime(want));
    if (got == 0) {
        result.problem = "no track block";
        return result;
    }
    result.outcome = Outcome::BadAnswer;
    if (got < want) {
        result.problem = "the track block was cut short after " + std::to_string(got) + " of " +
                         std::to_string(want) + " bytes";
    } else if (!BlockChecksumMatches(into)) {
        result.problem = "the track block's checksum does not match its data";
    } else {
        result.outcome = Outcome::Ok;
        // The data is a view into block and stays valid only until the next read or write.
        result.data = into.first(static_cast<std::size_t>(length));
    }
    return result;
}

WriteResult Controller::write(std::int32_t drive, std::int32_t track,
                              std::span<const std::uint8_t> data) {
    WriteResult result;
    Fault fault = takeFault();
    const auto length = static_cast<std::int32_t>(data.size());
    const std::size_t blockSize = data.size() + 2;
    if (block.size() < blockSize) {
        block.resize(blockSize);
    }

    // At least one attempt is made even when writeTries is 0 or negative; each retry repeats the
    // whole exchange from the request.
    for (std::int32_t attempt = 1; attempt <= std::max(config.writeTries, 1); ++attempt) {
        result.attempts = attempt;
        discardWaiting();
        // Only the packet faults touch the "WRIT" request; the block faults wait for the data
        // phase.
        const Fault packetFault =
            fault == Fault::BadPacketChecksum || fault == Fault::CutPacket ? fault : Fault::None;
        sendRequest(trackRequest(TrackCommand::Write, drive, track, length), packetFault);
        Reply reply = awaitReply("WRIT", config.replyTimeout + lineTime(kPacketSize));
        // A refusal ends the write at once, with no retry.
        if (reply.outcome == Outcome::Ok && reply.packet.param1() == wire(WritStatus::Refused)) {
            result.outcome = Outcome::Refused;
            result.status = wire(WritStatus::Refused);
            result.problem = "the server refused the write";
            return result;
        }
        if (reply.outcome == Outcome::Ok && reply.packet.param1() != wire(WritStatus::Accepted)) {
            reply.outcome = Outcome::BadAnswer;
            reply.problem =
                "\"WRIT\" status " + std::to_string(reply.packet.param1()) + " is neither 0 nor 1";
        }
        if (reply.outcome != Outcome::Ok) {
            result.outcome = reply.outcome;
            result.problem = std::move(reply.problem);
            // A failed request clears the fault, so retries run without it.
            fault = Fault::None;
            continue;
        }

        std::copy(data.begin(), data.end(), block.begin());
        // The bad-checksum fault below bumps block[data.size()], the first byte after the data.
        encodeTrackBlock(block, data.size());
        std::size_t sendSize = blockSize;
        // A block that does not come whole keeps the server in its data phase to the end.
        std::chrono::milliseconds wstaWait = config.replyTimeout + lineTime(blockSize);
        if (fault == Fault::BadBlockChecksum) {
            block[data.size()] = static_cast<std::uint8_t>(block[data.size()] + 1);
        } else if (fault == Fault::ShortBlock) {
            sendSize = blockSize - 1;
            // The server waits for bytes that never come, so the wait for "WSTA" also covers its
            // data timeouts.
            wstaWait += dataTimeouts;
        } else if (fault == Fault::GoQuiet) {
            sendSize = 0;
            wstaWait += dataTimeouts;
        }
        // Whatever happens next, later attempts send a well-formed block.
        fault = Fault::None;
        if (sendSize > 0) {
            port.write(std::span<const std::uint8_t>(block.data(), sendSize));
        }

        Reply status = awaitReply("WSTA", wstaWait);
        if (status.outcome != Outcome::Ok) {
            result.outcome = status.outcome;
            result.problem = std::move(status.problem);
            // Retries the whole write.
            continue;
        }
        result.status = status.packet.param1();
        if (result.status == wire(WstaStatus::Written)) {
            result.outcome = Outcome::Ok;
            result.problem.clear();
            return result;
        }
        result.outcome = Outcome::WriteFailed;
        // A short write ends the write without retry; a bad block, or an unknown status recorded
        // as BadAnswer, goes round again.
        if (result.status == wire(WstaStatus::ShortWrite)) {
            result.problem = "the image took fewer bytes than the track (\"WSTA\" status 3)";
            return result;
        }
        result.problem =
            result.status == wire(WstaStatus::BadBlock)
                ? "the server found the track block bad (\"WSTA\" status 2)"
                : "\"WSTA\" status " + std::to_string(result.status) + " is none of 0, 2, 3";
        if (result.status != wire(WstaStatus::BadBlock)) {
            result.outcome = Outcome::BadAnswer;
        }
    }
    // After the last attempt fails, the result holds that attempt's outcome, problem and count.
    return result;
}

}  // namespace corvid
