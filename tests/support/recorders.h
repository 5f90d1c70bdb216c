#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/display/drive_display.h"
#include "core/session/session_events.h"

namespace corvid::testing {

std::string lampName(Lamp lamp);
std::string colourName(LampColour colour);

// Writes down every call the activity model makes, one line each.
class RecordingDisplay final : public DriveDisplay {
  public:
    void setTrackText(int drive, std::string_view text) override;
    void setGauge(int drive, std::int32_t maximum, std::int32_t progress, int percent) override;
    void setTrackCaption(int drive, std::string_view caption) override;
    void setLamp(Lamp lamp, LampColour colour) override;

    std::vector<std::string> calls;
};

// Counts message boxes and keeps the trace of what the service and the session did.
class RecordingEvents final : public SessionEvents {
  public:
    void showPortError(std::string_view message) override;
    void packetReceived(const CommandPacket& packet) override;
    void packetDropped(DropReason reason, std::span<const std::uint8_t> bytes) override;
    void replySent(std::string_view letters, std::uint16_t param1) override;
    void trackSent(const TrackRequest& request) override;
    void readUnanswered(const TrackRequest& request, SilentRead why) override;
    void writeRefused(const TrackRequest& request, RefusedWrite why) override;

    // "port Lost ttyUSB0" and the like, "mounted 2", "unmounted 2".
    void portChanged(const PortStatus& status) override;
    void driveMounted(std::int32_t drive, const std::filesystem::path& path) override;
    void driveUnmounted(std::int32_t drive) override;
    void driveProtectionChanged(std::int32_t drive, bool on) override;
    // "reverted 1 to 3" (the checkpoint that stands for the image now), "history: ...".
    void driveReverted(std::int32_t drive, std::uint64_t checkpoint) override;
    void historyStopped(std::string_view line) override;

    std::vector<std::string> messages;
    std::vector<std::string> trace;
    // Runs inside showPortError, as a nested event loop would.
    std::function<void()> whileMessageShown;
};

}  // namespace corvid::testing
