#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/protocol/service_events.h"

namespace corvid {

enum class PortState : std::uint8_t {
    Closed,    // no port open, by choice or at start
    Open,      // open and configured
    Failed,    // an open or its settings failed; `reason` says why
    Lost,      // the open port failed for good; it is tried again once a second
    Reopened,  // a lost port is back
};

struct PortStatus {
    PortState state = PortState::Closed;
    std::string name;
    std::int32_t baudRate = 0;
    // The system's own text, UTF-8; empty when there is nothing to explain.
    std::string reason;
};

// What changed in a serving session, for a remote view that redraws only that part.
enum class SessionChange : std::uint8_t {
    Activity,  // a lamp, a track number or its caption (drives 0-3)
    Drives,    // a mount, an unmount, a change of protection, a revert
    Port,      // the port opened, failed, was lost or came back, or was closed
    Packet,    // a command packet arrived
    Line,      // a counter of the line moved: a reply or track went out, bytes were dropped
};

// Everything a front end shows of a serving session: the line's traffic (ServiceEvents), the
// port's state and the drives. All calls come from the thread that drives the session.
class SessionEvents : public ServiceEvents {
  public:
    virtual void portChanged(const PortStatus&) {}
    virtual void driveMounted(std::int32_t, const std::filesystem::path&) {}
    virtual void driveUnmounted(std::int32_t) {}
    virtual void driveProtectionChanged(std::int32_t, bool) {}
    // A drive's image was put back as it was at a checkpoint; `checkpoint` stands for it now.
    virtual void driveReverted(std::int32_t, std::uint64_t) {}
};

// Passes every event on to `next`. A listener that notes a few events on their way derives
// from it, overrides those and calls this class's own.
class PassingEvents : public SessionEvents {
  public:
    explicit PassingEvents(SessionEvents& next) : next(next) {}

    void showPortError(std::string_view message) override { next.showPortError(message); }
    void packetReceived(const CommandPacket& packet) override { next.packetReceived(packet); }
    void packetDropped(DropReason reason, std::span<const std::uint8_t> bytes) override {
        next.packetDropped(reason, bytes);
    }
    void replySent(std::string_view letters, std::uint16_t param1) override {
        next.replySent(letters, param1);
    }
    void trackSent(const TrackRequest& request) override { next.trackSent(request); }
    void readUnanswered(const TrackRequest& request, SilentRead why) override {
        next.readUnanswered(request, why);
    }
    void writeRefused(const TrackRequest& request, RefusedWrite why) override {
        next.writeRefused(request, why);
    }
    void historyStopped(std::string_view line) override { next.historyStopped(line); }
    void portChanged(const PortStatus& status) override { next.portChanged(status); }
    void driveMounted(std::int32_t drive, const std::filesystem::path& path) override {
        next.driveMounted(drive, path);
    }
    void driveUnmounted(std::int32_t drive) override { next.driveUnmounted(drive); }
    void driveProtectionChanged(std::int32_t drive, bool on) override {
        next.driveProtectionChanged(drive, on);
    }
    void driveReverted(std::int32_t drive, std::uint64_t checkpoint) override {
        next.driveReverted(drive, checkpoint);
    }

  private:
    SessionEvents& next;
};

}  // namespace corvid
