#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/protocol/packet.h"
#include "core/protocol/transfers.h"

namespace corvid {

class ActivityModel;
class DriveSlots;
class SerialPort;
class ServiceEvents;

// How many empty polls since the last valid packet make the line quiet.
inline constexpr std::int32_t kQuietPolls = 300;

// The most one receive() reads: far beyond any exchange, which has one packet in flight.
inline constexpr std::size_t kReceiveBytesPerCall = 4096;

// The request poller: one call of tick() per timer tick reads what has arrived without
// waiting, assembles packets, checks them and dispatches them.
class RequestPoller {
  public:
    RequestPoller(SerialPort& port, DriveSlots& driveFiles, ActivityModel& indicators,
                  TrackTransfers& transfers, ServiceEvents& events);

    // One pass: report a pending port error, or poll and serve at most one packet; while a
    // write waits for its block, take what has come of it instead. True when bytes arrived
    // since the last tick: read by this pass, or served already by receive().
    bool tick();

    // The low-latency receive path: called when the port says bytes have arrived, it serves
    // every packet that is complete at once instead of waiting for the next tick. The ticks
    // keep running for the quiet-line rules; a tick after bytes came this way does not count
    // as an empty poll, so a partial packet is dropped only after a whole quiet interval. It
    // reads at most kReceiveBytesPerCall: a line that never runs dry leaves the rest to the
    // next arrival or tick, and the loop to its other work. It also returns where a write's
    // exchange ends, so whoever waits for that exchange runs before the next one can begin
    // (endedExchange() says so). True when it read bytes.
    bool receive();

    // The data phase of an accepted write, which lasts across ticks and arrivals.
    bool waitingForBlock() const { return transfers.waitingForBlock(); }
    bool waitingFor(std::int32_t drive) const { return transfers.waitingFor(drive); }
    std::optional<SteadyTime> blockDeadline() const { return transfers.blockDeadline(); }
    // Takes what has come of the block and ends the exchange once it is whole or too late,
    // whatever the receive mode. True when it read bytes.
    bool serveBlock();
    // The port is going: the write waiting for its block is answered as failed.
    void abandonBlock();
    // The last tick(), receive(), serveBlock() or abandonBlock() ended a write's exchange.
    bool endedExchange() const { return exchangeEnded; }

    // A port failed to open or configure outside start-up; the next tick reports it once.
    void raisePortError() { portError = true; }
    // Start-up: no partial packet, no pending error.
    void reset();

    std::int32_t pendingBytes() const { return cmdLen; }
    std::int32_t quietPolls() const { return idleCount; }
    bool portErrorPending() const { return portError; }

  private:
    std::size_t readMore();
    void accept(std::size_t got);
    void emptyPoll();
    void dispatch(const CommandPacket& packet);
    void HandleStat(const CommandPacket& packet);

    SerialPort& port;
    DriveSlots& driveFiles;
    ActivityModel& indicators;
    TrackTransfers& transfers;
    ServiceEvents& events;

    CommandPacket cmdBuf{};
    std::int32_t cmdLen = 0;
    // Held once past kQuietPolls, so a quiet spell runs the idle action once and never
    // overflows.
    std::int32_t idleCount = 0;
    bool portError = false;
    // Bytes came through receive() since the last tick.
    bool arrivedSinceTick = false;
    bool exchangeEnded = false;
};

}  // namespace corvid
