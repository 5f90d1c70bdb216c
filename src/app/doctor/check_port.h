#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/doctor/verdicts.h"
#include "core/protocol/port_facts.h"
#include "core/protocol/serial_device.h"

namespace corvid {

// The doctor's sense of time: the steady clock in the program, a hand-moved one in tests, where
// the device's waits move it.
class DoctorClock {
  public:
    virtual ~DoctorClock() = default;
    virtual std::chrono::milliseconds now() = 0;
};

class SteadyDoctorClock final : public DoctorClock {
  public:
    std::chrono::milliseconds now() override;
};

// How long the doctor listens and waits.
struct ListenTimes {
    // At the rate asked for.
    std::chrono::milliseconds first{3000};
    // At each other rate, once garbage was heard.
    std::chrono::milliseconds perRate{1500};
    // One wait for bytes; short, so the listening stops on time.
    std::chrono::milliseconds pollWait{20};
    // A loopback round waits this long beyond the pattern's time on the line.
    std::chrono::milliseconds loopbackSlack{500};
};

struct CheckRequest {
    std::string port;
    // None: the server's own default rate.
    std::optional<std::int32_t> baudRate;
    // A TX-RX jumper is fitted: check the adapter alone.
    bool loopback = false;
    // What this system tells a user who was refused the port; empty for nothing to add.
    std::string deniedAdvice;
    // The adapter's latency timer as it is now, read once the port is open (so after the
    // driver was asked for low latency); none where the port's adapter has none. Unset: never
    // read.
    std::function<std::optional<LatencyTimer>()> readLatencyTimer;
};

using LineSink = std::function<void(std::string_view line)>;

// The first bytes a line carried, kept to look for a bridge's banner.
struct FirstBytes {
    std::array<std::uint8_t, 256> bytes{};
    std::size_t count = 0;
    std::span<const std::uint8_t> held() const { return {bytes.data(), count}; }
};

// Reads what the open device carries for `duration` and sorts it into packets; the first bytes
// go into `first` too when given.
PacketScanner::Summary listenLine(SerialDevice& device, DoctorClock& clock,
                                  std::chrono::milliseconds duration,
                                  std::chrono::milliseconds pollWait, FirstBytes* first = nullptr);

// Sends a pattern of every byte value through the open device and reads back what returns.
LoopbackRound loopbackRound(SerialDevice& device, std::int32_t baudRate,
                            std::chrono::milliseconds slack);

// The whole check on facts already gathered: the port, then the line (or the loopback). Writes
// plain lines to `out`; returns 0 only when the controller was heard at the rate checked (or,
// with a loopback, when every rate came back intact), otherwise 1. Leaves the device closed.
int runDoctor(const CheckRequest& request, const PortFacts& facts, SerialDevice& device,
              DoctorClock& clock, const ListenTimes& times, const LineSink& out);

// The same for a line over TCP (tcp:HOST:PORT, rfc2217:HOST:PORT): whether the bridge can be
// reached (refused, unreachable, no such host), then what it carries: a text banner before
// the packets, packets, garbage at this rate (through RFC 2217 the other rates are tried, as
// on a serial port). Returns 0 only when the controller was heard. Leaves the device closed.
int runNetworkDoctor(const CheckRequest& request, SerialDevice& device, DoctorClock& clock,
                     const ListenTimes& times, const LineSink& out);

}  // namespace corvid
