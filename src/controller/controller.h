#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/packet.h"

namespace corvid {

class SerialPort;

// Misbehaviour a test can ask of the controller, by name, for its next request only.
enum class Fault : std::uint8_t {
    None,
    BadPacketChecksum,  // the request's checksum field is off by one
    CutPacket,          // the request goes out in two pieces with a quiet gap between
    ShortBlock,         // a write's track block is one byte short
    BadBlockChecksum,   // a write's track block carries a wrong checksum
    GoQuiet,            // nothing more is sent: no request, or no block after "WRIT" 0
};

std::optional<Fault> faultNamed(std::string_view name);
std::string_view faultName(Fault fault);
// "bad-checksum, cut-packet, ..." for messages and --help.
std::string faultNames();

// How an exchange ended, as the controller sees it.
enum class Outcome : std::uint8_t {
    Ok,
    NoAnswer,     // nothing came back within the reply wait
    BadAnswer,    // something came back, but cut short, with wrong letters or a bad checksum
    Refused,      // "WRIT" status 1
    WriteFailed,  // "WSTA" status 2 or 3 after every try
};

// Waits between requests and in the gap of a cut packet. Tests and the demo bring their own.
class Pacer {
  public:
    virtual ~Pacer() = default;
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

class SleepPacer final : public Pacer {
  public:
    void pause(std::chrono::milliseconds duration) override;
};

struct ControllerSettings {
    // How long a reply may take to begin: about a second, as a real controller waits.
    std::chrono::milliseconds replyTimeout{1000};
    // Attempts at a write that fails on the way (no or bad answer, "WSTA" status 2).
    std::int32_t writeTries = 3;
    // The line's rate: a block's time on the line is added to the reply wait.
    std::int32_t baudRate = 403200;
    // The quiet gap inside a cut packet: several of the server's 10 ms polls.
    std::chrono::milliseconds cutGap{60};
};

struct StatResult {
    Outcome outcome = Outcome::NoAnswer;
    std::uint16_t mask = 0;
    std::string problem;
};

struct ReadResult {
    Outcome outcome = Outcome::NoAnswer;
    // The track's data, valid until the next request.
    std::span<const std::uint8_t> data;
    std::string problem;
};

struct WriteResult {
    Outcome outcome = Outcome::NoAnswer;
    // The last status the server gave: "WRIT" 1, or "WSTA" 0, 2 or 3.
    std::uint16_t status = 0;
    std::int32_t attempts = 0;
    std::string problem;
};

// Speaks to a drive server as a Corvid controller does: it discards whatever is waiting
// before each request, waits about a second for a reply, retries a failed write, and checks
// the letters and checksums of every reply.
class Controller {
  public:
    Controller(SerialPort& port, Pacer& pacer, ControllerSettings settings = {});

    // The next request misbehaves as named; the requests after it (and the retries of a
    // write) behave.
    void injectFault(Fault fault) { pendingFault = fault; }

    StatResult stat(std::int32_t drive, bool headLoaded, std::int32_t track);
    ReadResult read(std::int32_t drive, std::int32_t track, std::int32_t length);
    WriteResult write(std::int32_t drive, std::int32_t track, std::span<const std::uint8_t> data);

    const ControllerSettings& settings() const { return config; }

  private:
    struct Reply {
        Outcome outcome = Outcome::NoAnswer;
        CommandPacket packet{};
        std::string problem;
    };

    Fault takeFault();
    void discardWaiting();
    void sendRequest(const CommandPacket& packet, Fault fault);
    Reply awaitReply(std::string_view letters, std::chrono::milliseconds wait);
    std::chrono::milliseconds lineTime(std::size_t bytes) const;

    SerialPort& port;
    Pacer& pacer;
    ControllerSettings config;
    Fault pendingFault = Fault::None;
    std::vector<std::uint8_t> block;
};

}  // namespace corvid
