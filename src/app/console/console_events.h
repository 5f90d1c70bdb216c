#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/session/session_events.h"

namespace corvid {

// "HH:MM:SS.mmm" for a time of day.
std::string traceTimestamp(std::chrono::milliseconds sinceMidnight);

// The text of one trace line, without the time stamp. Empty for a packet whose letters name
// no request: its line comes with the drop.
std::string describeReceived(const CommandPacket& packet);
std::string describeDropped(DropReason reason, std::span<const std::uint8_t> bytes);
std::string describeReply(std::string_view letters, std::uint16_t param1);
std::string describeTrackSent(const TrackRequest& request);
std::string describeUnanswered(const TrackRequest& request, SilentRead why);
std::string describeRefusedWrite(const TrackRequest& request, RefusedWrite why);

// The headless server's view of the service: the port error once on the error stream and,
// when tracing, one time-stamped line per event on the trace stream.
class ConsoleEvents final : public SessionEvents {
  public:
    using Clock = std::function<std::chrono::milliseconds()>;

    // `trace` may be null: then only the port error is printed. `timeOfDay` gives the time
    // stamp of each line.
    ConsoleEvents(std::FILE* trace, std::FILE* errors, Clock timeOfDay);

    void showPortError(std::string_view message) override;
    void packetReceived(const CommandPacket& packet) override;
    void packetDropped(DropReason reason, std::span<const std::uint8_t> bytes) override;
    void replySent(std::string_view letters, std::uint16_t param1) override;
    void trackSent(const TrackRequest& request) override;
    void readUnanswered(const TrackRequest& request, SilentRead why) override;
    void writeRefused(const TrackRequest& request, RefusedWrite why) override;
    // A lost port and its return, on the error stream.
    void portChanged(const PortStatus& status) override;
    // A history that could not be kept, on the error stream.
    void historyStopped(std::string_view line) override;

  private:
    void line(const std::string& text);

    std::FILE* trace = nullptr;
    std::FILE* errors = nullptr;
    Clock timeOfDay;
};

}  // namespace corvid
