// Feeds arbitrary bytes from a COM-port bridge (telnet with RFC 2217) to the telnet side of a
// network line, in the pieces the line reads them in, with data going the other way between
// them, and checks what the link promises:
// - each call does bounded work: decoding gives back at most the bytes it was given, the
//   answers queued never exceed the link's fixed queue, and escaping always makes progress
//   within the room it is given (at most two bytes out for each byte in);
// - nothing is allocated by any call, whatever the bridge sends;
// - every answer is a well-formed telnet command, and only the options the link wants (binary,
//   suppressed go-ahead, the COM-port option) are ever agreed to;
// - data escaped for the bridge comes back unchanged through a telnet decoder.
//
// Input: four bytes of the rate asked, then pieces: a control byte c, then for c below 0x80
// the next (c & 0x7F) * 8 + 1 bytes arrive from the bridge; from 0x80 the next (c & 0x3F) + 1
// bytes are data for the bridge, escaped into (c >> 6 & 1) * 7 + 2 bytes of room at a time.
#include <sanitizer/allocator_interface.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/protocol/telnet_link.h"

namespace {

using namespace corvid;
using T = TelnetLink;

// The most answers a link holds: its queue's size.
constexpr std::size_t kMostPending = 256;
// The most the line takes from its socket at once (its scratch buffer).
constexpr std::size_t kReadPiece = 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "telnet fuzz: %s\n", what);
    std::abort();
}

// Allocations made by this thread while `counting` is set: libFuzzer's own threads allocate
// whenever they like.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void onMalloc(const volatile void*, std::size_t) {
    if (counting) {
        ++allocations;
    }
}
void onFree(const volatile void*) {}

struct NoAllocation {
    NoAllocation() {
        allocations = 0;
        counting = true;
    }
    ~NoAllocation() {
        counting = false;
        if (allocations != 0) {
            fail("the link allocated");
        }
    }
    NoAllocation(const NoAllocation&) = delete;
    NoAllocation& operator=(const NoAllocation&) = delete;
};

bool wanted(std::uint8_t option) {
    return option == T::kBinary || option == T::kSuppressGoAhead || option == T::kComPort;
}

// The answers are telnet commands, whole: IAC and a verb with its option, or a COM-port
// subnegotiation whose IAC bytes are doubled.
void checkAnswers(std::span<const std::uint8_t> answers) {
    if (answers.size() > kMostPending) {
        fail("more answers queued than the link holds");
    }
    std::size_t at = 0;
    while (at < answers.size()) {
        if (answers.size() - at < 3 || answers[at] != T::kIac) {
            fail("an answer is not a whole telnet command");
        }
        const std::uint8_t verb = answers[at + 1];
        const std::uint8_t option = answers[at + 2];
        if (verb >= T::kWill && verb <= T::kDont) {
            if ((verb == T::kWill || verb == T::kDo) && !wanted(option)) {
                fail("an option the link does not want was agreed to");
            }
            at += 3;
            continue;
        }
        if (verb != T::kSb || option != T::kComPort) {
            fail("an answer is neither a verb nor a COM-port subnegotiation");
        }
        at += 3;
        for (;;) {
            if (at + 1 >= answers.size()) {
                fail("a subnegotiation without its end");
            }
            if (answers[at] == T::kIac) {
                if (answers[at + 1] == T::kSe) {
                    at += 2;
                    break;
                }
                if (answers[at + 1] != T::kIac) {
                    fail("a lone IAC inside a subnegotiation");
                }
                at += 2;
                continue;
            }
            ++at;
        }
    }
}

// Data escaped by `link`, decoded by a telnet peer that has agreed to nothing: binary mode or
// not, what went in comes out, but for a CR followed by NUL, which outside binary mode
// stands for a bare CR.
void checkEscaping(const TelnetLink& link, std::span<const std::uint8_t> data, std::size_t room) {
    std::vector<std::uint8_t> sent;
    std::array<std::uint8_t, 16> out{};
    std::span<const std::uint8_t> left = data;
    while (!left.empty()) {
        TelnetLink::Escaped piece;
        {
            const NoAllocation none;
            piece = link.encode(left, std::span(out).first(room));
        }
        if (piece.taken == 0 || piece.taken > left.size() || piece.written > room ||
            piece.written < piece.taken || piece.written > 2 * piece.taken) {
            fail("escaping took no byte or wrote beyond its room");
        }
        sent.insert(sent.end(), out.begin(), out.begin() + static_cast<long>(piece.written));
        left = left.subspan(piece.taken);
    }
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 13 && data[i + 1] == 0) {
            return;
        }
    }
    TelnetLink peer;
    sent.resize(peer.decode(sent));
    if (!std::equal(sent.begin(), sent.end(), data.begin(), data.end())) {
        fail("escaped data does not come back unchanged");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const std::uint32_t rate = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                               (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    TelnetLink link;
    {
        const NoAllocation none;
        link.begin(rate);
    }
    checkAnswers(link.pending());
    link.sent();

    std::array<std::uint8_t, kReadPiece> piece{};
    std::size_t at = 4;
    while (at < size) {
        const std::uint8_t control = data[at++];
        if (control < 0x80) {
            const std::size_t length = std::min<std::size_t>((control & 0x7F) * 8 + 1, size - at);
            std::copy(data + at, data + at + length, piece.begin());
            at += length;
            std::size_t kept = 0;
            {
                const NoAllocation none;
                kept = link.decode(std::span(piece).first(length));
            }
            if (kept > length) {
                fail("decoding gave back more bytes than it was given");
            }
            checkAnswers(link.pending());
            link.sent();
        } else {
            const std::size_t length = std::min<std::size_t>((control & 0x3F) + 1, size - at);
            const std::size_t room = ((control >> 6) & 1) * 7 + 2;
            checkEscaping(link, std::span(data + at, length), room);
            at += length;
        }
    }
    return 0;
}
