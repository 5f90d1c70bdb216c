#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace corvid {

// What the bridge answered about its UART, from the COM-port option's server replies.
struct ComPortReport {
    // The bridge took part in the COM-port option (it answered DO to our WILL).
    bool agreed = false;
    // It refused the option: it is no COM-port bridge, or has the option turned off.
    bool refused = false;
    std::optional<std::uint32_t> baudRate;
    std::optional<std::uint8_t> dataSize;
    std::optional<std::uint8_t> parity;
    std::optional<std::uint8_t> stopSize;
};

// The telnet side of a line to a COM-port bridge (the COM-port option of telnet): option
// negotiation, the UART settings, and the escaping of 0xFF (IAC) both ways. Pure: bytes in,
// bytes out; the caller moves them over its socket. Nothing is allocated after construction.
//
// We ask for binary transmission both ways (so CR and NUL pass as they are), suppressed
// go-ahead, and the COM-port option; every other option is refused. Once the bridge agrees to
// the COM-port option, the settings go out: the rate, 8 data bits, no parity, one stop bit,
// no flow control, DTR and RTS off.
class TelnetLink {
  public:
    static constexpr std::uint8_t kIac = 255;
    static constexpr std::uint8_t kDont = 254;
    static constexpr std::uint8_t kDo = 253;
    static constexpr std::uint8_t kWont = 252;
    static constexpr std::uint8_t kWill = 251;
    static constexpr std::uint8_t kSb = 250;
    static constexpr std::uint8_t kSe = 240;
    static constexpr std::uint8_t kBinary = 0;
    static constexpr std::uint8_t kSuppressGoAhead = 3;
    static constexpr std::uint8_t kComPort = 44;
    // The COM-port option's commands, client to server; the server answers each plus 100.
    static constexpr std::uint8_t kSetBaudRate = 1;
    static constexpr std::uint8_t kSetDataSize = 2;
    static constexpr std::uint8_t kSetParity = 3;
    static constexpr std::uint8_t kSetStopSize = 4;
    static constexpr std::uint8_t kSetControl = 5;
    static constexpr std::uint8_t kServerReply = 100;
    // SET-CONTROL values.
    static constexpr std::uint8_t kNoFlowControl = 1;
    static constexpr std::uint8_t kDtrOff = 9;
    static constexpr std::uint8_t kRtsOff = 12;
    static constexpr std::uint8_t kInboundNoFlowControl = 14;
    // SET-PARITY and SET-STOPSIZE values.
    static constexpr std::uint8_t kParityNone = 1;
    static constexpr std::uint8_t kOneStopBit = 1;

    // Starts over for a new connection, to set the UART to `baudRate`, and queues the opening
    // requests in pending().
    void begin(std::uint32_t baudRate);

    // Takes the telnet commands out of bytes received, in place: returns how many data bytes
    // are now at the front of `bytes`. Answers to the bridge are queued in pending().
    std::size_t decode(std::span<std::uint8_t> bytes);

    // Escapes data for the bridge into `out`, as much of `in` as fits; returns {taken from
    // in, written to out}. `out` needs at least two bytes.
    struct Escaped {
        std::size_t taken = 0;
        std::size_t written = 0;
    };
    Escaped encode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;

    // What is to be sent to the bridge before any more data; the caller sends it and calls
    // sent().
    std::span<const std::uint8_t> pending() const { return {queue.data(), queued}; }
    void sent() { queued = 0; }

    const ComPortReport& report() const { return comPort; }

  private:
    enum class State : std::uint8_t { Data, Iac, Verb, Sub, SubIac, Cr };
    struct Option {
        bool on = false;
        bool asked = false;
    };

    void queueBytes(std::initializer_list<std::uint8_t> bytes);
    void queueSub(std::uint8_t command, std::span<const std::uint8_t> value);
    void queueSettings();
    void ask(std::uint8_t verb, std::uint8_t option);
    void received(std::uint8_t verb, std::uint8_t option);
    void subnegotiation();
    static bool wanted(std::uint8_t option);

    State state = State::Data;
    std::uint8_t verb = 0;
    // Our side (WILL/WONT) and the bridge's (DO/DONT are our answers to its WILL).
    std::array<Option, 256> local{};
    std::array<Option, 256> remote{};
    std::uint32_t rate = 0;
    ComPortReport comPort;
    std::array<std::uint8_t, 64> sub{};
    std::size_t subLength = 0;
    bool subOverflow = false;
    std::array<std::uint8_t, 256> queue{};
    std::size_t queued = 0;
};

}  // namespace corvid
