/*
 * Runs the telnet side of a link to a COM-port bridge as a pure byte filter. begin() resets
 * everything and queues the opening WILL and DO requests. decode() strips telnet commands from
 * received bytes in place, using a state machine that persists across calls; it hands option verbs
 * to received() and completed subnegotiations to subnegotiation(). Every answer and setting goes
 * into one fixed 256-byte queue, which the caller drains through pending() and sent(). The local
 * and remote tables keep an on flag and an asked flag for each option, so that answers do not
 * loop, and encode() escapes outgoing data according to our binary state.
 */
#include "core/protocol/telnet_link.h"

namespace corvid {

namespace {
constexpr std::uint8_t kCr = 13;
constexpr std::uint8_t kNul = 0;
}  // namespace

void TelnetLink::begin(std::uint32_t baudRate) {
    *this = TelnetLink{};
    rate = baudRate;
    // ask() marks each option as asked, so the bridge's agreement is taken as the answer and is
    // not answered again.
    ask(kWill, kComPort);
    ask(kWill, kBinary);
    ask(kDo, kBinary);
    ask(kWill, kSuppressGoAhead);
    ask(kDo, kSuppressGoAhead);
}

bool TelnetLink::wanted(std::uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

void TelnetLink::queueBytes(std::initializer_list<std::uint8_t> bytes) {
    // Bounded: a bridge that floods us with requests loses answers, never our memory.
    if (queued + bytes.size() > queue.size()) {
        // The whole group is dropped rather than cut short, so a half command never goes out.
        return;
    }
    for (const std::uint8_t byte : bytes) {
        queue[queued++] = byte;
    }
}

void TelnetLink::queueSub(std::uint8_t command, std::span<const std::uint8_t> value) {
    // The longest: IAC SB option command, four value bytes each doubled, IAC SE.
    if (queued + 6 + 2 * value.size() > queue.size()) {
        return;
    }
    queueBytes({kIac, kSb, kComPort, command});
    for (const std::uint8_t byte : value) {
        queue[queued++] = byte;
        // A 0xFF inside a subnegotiation value is doubled so the bridge does not read it as a
        // command.
        if (byte == kIac) {
            queue[queued++] = kIac;
        }
    }
    queueBytes({kIac, kSe});
}

void TelnetLink::queueSettings() {
    // The rate goes out most significant byte first. Example: 115200 is 0x0001C200, which becomes
    // 0x00, 0x01, 0xC2, 0x00.
    const std::array<std::uint8_t, 4> baud{
        static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
        static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
    queueSub(kSetBaudRate, baud);
    const std::uint8_t eightBits = 8;
    queueSub(kSetDataSize, {&eightBits, 1});
    queueSub(kSetParity, {&kParityNone, 1});
    queueSub(kSetStopSize, {&kOneStopBit, 1});
    queueSub(kSetControl, {&kNoFlowControl, 1});
    // Each control value goes as its own SET-CONTROL subnegotiation, four in all.
    queueSub(kSetControl, {&kInboundNoFlowControl, 1});
    queueSub(kSetControl, {&kDtrOff, 1});
    queueSub(kSetControl, {&kRtsOff, 1});
}

void TelnetLink::ask(std::uint8_t askVerb, std::uint8_t option) {
    // WILL asks about our side, and DO asks about the bridge's side.
    Option& side = askVerb == kWill ? local[option] : remote[option];
    side.asked = true;
    queueBytes({kIac, askVerb, option});
}

// Answers only what changes an option's state, so two sides never echo each other for ever.
void TelnetLink::received(std::uint8_t got, std::uint8_t option) {
    const bool toUs = got == kDo || got == kDont;
    const bool enable = got == kDo || got == kWill;
    Option& side = toUs ? local[option] : remote[option];
    const std::uint8_t yes = toUs ? kWill : kDo;
    const std::uint8_t no = toUs ? kWont : kDont;
    if (enable) {
        // An option that is already on gets no answer; this is what stops two sides echoing each
        // other.
        if (side.on) {
            side.asked = false;
            return;
        }
        if (!wanted(option)) {
            queueBytes({kIac, no, option});
            return;
        }
        side.on = true;
        // If we asked first, the bridge's verb is itself the answer, so nothing more is sent.
        // Example: after begin() sends WILL COM-port, a DO COM-port from the bridge turns it on
        // silently and then queues the settings.
        if (!side.asked) {
            queueBytes({kIac, yes, option});
        }
        side.asked = false;
        if (toUs && option == kComPort) {
            comPort.agreed = true;
            queueSettings();
        }
        return;
    }
    // A refusal is recorded only if the option was on or we had asked for it; a stray DONT about
    // an option never raised is ignored.
    if (toUs && option == kComPort && (side.on || side.asked)) {
        comPort.refused = true;
    }
    // An acknowledgement is sent only when an option that was on is turned off and no request of
    // ours is outstanding.
    if (side.on && !side.asked) {
        queueBytes({kIac, no, option});
    }
    side.on = false;
    side.asked = false;
}

void TelnetLink::subnegotiation() {
    // At least the option byte and a command are needed. An overflowed subnegotiation is ignored
    // whole rather than read truncated.
    if (subOverflow || subLength < 2 || sub[0] != kComPort) {
        return;
    }
    const std::uint8_t command = sub[1];
    const std::span<const std::uint8_t> value(sub.data() + 2, subLength - 2);
    // Server replies are the command plus 100. A reply whose value has the wrong length for its
    // command is ignored.
    if (command == kServerReply + kSetBaudRate && value.size() == 4) {
        comPort.baudRate = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                           (std::uint32_t{value[2]} << 8) | std::uint32_t{value[3]};
    } else if (value.size() == 1 && command == kServerReply + kSetDataSize) {
        comPort.dataSize = value[0];
    } else if (value.size() == 1 && command == kServerReply + kSetParity) {
        comPort.parity = value[0];
    } else if (value.size() == 1 && command == kServerReply + kSetStopSize) {
        comPort.stopSize = value[0];
    }
}

std::size_t TelnetLink::decode(std::span<std::uint8_t> bytes) {
    std::size_t out = 0;
    for (const std::uint8_t byte : bytes) {
        // state carries over between calls, so a command split across two reads is still parsed.
        switch (state) {
            case State::Cr:
                // Without binary mode a bare CR comes as CR NUL.
                state = State::Data;
                if (byte == kNul) {
                    break;
                }
                // A byte after CR other than NUL is ordinary data and is handled as such.
                [[fallthrough]];
            case State::Data:
                if (byte == kIac) {
                    state = State::Iac;
                } else {
                    bytes[out++] = byte;
                    // CR state applies only while the bridge does not send in binary mode.
                    if (byte == kCr && !remote[kBinary].on) {
                        state = State::Cr;
                    }
                }
                break;
            case State::Iac:
                if (byte == kIac) {
                    // A doubled IAC stands for one data byte of 0xFF.
                    bytes[out++] = byte;
                    state = State::Data;
                } else if (byte >= kWill && byte <= kDont) {
                    verb = byte;
                    state = State::Verb;
                } else if (byte == kSb) {
                    subLength = 0;
                    subOverflow = false;
                    state = State::Sub;
                } else {
                    state = State::Data;  // NOP, go-ahead and the like carry nothing for us
                }
                break;
            case State::Verb:
                // The byte after a verb is the option it names.
                received(verb, byte);
                state = State::Data;
                break;
            case State::Sub:
                if (byte == kIac) {
                    state = State::SubIac;
                } else if (subLength < sub.size()) {
                    sub[subLength++] = byte;
                } else {
                    subOverflow = true;
                }
                break;
            case State::SubIac:
                if (byte == kSe) {
                    subnegotiation();
                    state = State::Data;
                } else if (byte == kIac) {
                    if (subLength < sub.size()) {
                        sub[subLength++] = byte;
                    } else {
                        subOverflow = true;
                    }
                    state = State::Sub;
                } else {
                    // A malformed end: the subnegotiation is dropped.
                    state = State::Data;
                }
                break;
        }
    }
    // out never passes the byte being read, so writing in place never overwrites a byte still to
    // be read.
    return out;
}

TelnetLink::Escaped TelnetLink::encode(std::span<const std::uint8_t> in,
                                       std::span<std::uint8_t> out) const {
    Escaped done;
    const bool binary = local[kBinary].on;
    // Two bytes of room are kept for each input byte, its worst case, so an escaped pair is never
    // split. Example: if out has two bytes and in is {0x41, 0xFF}, only 0x41 is taken.
    while (done.taken < in.size() && done.written + 2 <= out.size()) {
        const std::uint8_t byte = in[done.taken++];
        out[done.written++] = byte;
        if (byte == kIac) {
            out[done.written++] = kIac;
        } else if (byte == kCr && !binary) {
            // Without binary mode on our side, a bare CR goes out as CR NUL.
            out[done.written++] = kNul;
        }
    }
    return done;
}

}  // namespace corvid
