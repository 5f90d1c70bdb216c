#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/display/drive_display.h"
#include "core/images/image_history.h"
#include "core/protocol/drive_server.h"
#include "core/protocol/serial_device.h"
#include "core/session/counted_line.h"
#include "core/session/line_counters.h"
#include "core/session/reconnect.h"
#include "core/session/session_events.h"
#include "core/session/session_options.h"

namespace corvid {

struct PollerState;

// How an open that fails is told to the operator.
enum class FailureReport : std::uint8_t {
    Silent,   // start-up: the server idles until the operator chooses
    Message,  // the next tick shows the one port error message
};

// One serving session: the port, the drives, the poller and its schedule, the lost-port
// policy. A front end adapts its event loop to three calls and renders the events:
//
//   - wake() when the time from nextWakeAt() has come (a tick is due, a data phase's deadline,
//     a reconnect);
//   - portReadable() when the port says bytes (or a failure) have arrived;
//   - after either, and whenever the wake handler is called, arm one single-shot timer for
//     nextWakeAt(), or none when it is empty.
//
// At rest (nothing arriving, lamps grey, no lost port) nextWakeAt() is empty: the loop sleeps
// until the port speaks. Everything runs on the one thread that drives the session, and every
// call returns at once: the data phase of a write is a state the session holds, not a wait,
// so the loop goes on serving the window and the page meanwhile. Events must return without
// running an event loop of their own (the windows post their error boxes to their loop).
class ServingSession {
  public:
    using Time = std::chrono::steady_clock::duration;
    using Clock = std::function<Time()>;
    using WakeHandler = std::function<void()>;
    // Called on the session's thread at each change, possibly in the middle of a transfer:
    // it must return at once, never block and never call back into the session but for
    // its const getters.
    using ChangeHandler = std::function<void(SessionChange)>;

    ServingSession(SerialDevice& device, DriveDisplay& display, SessionEvents& events, Clock clock,
                   const SessionOptions& options = {});

    ServingSession(const ServingSession&) = delete;
    ServingSession& operator=(const ServingSession&) = delete;

    // Called whenever nextWakeAt() may have changed outside wake() and portReadable().
    void setWakeHandler(WakeHandler handler) { wakeChanged = std::move(handler); }

    // One handler at a time; an empty one stops the calls.
    void setChangeHandler(ChangeHandler handler) { changeHandler = std::move(handler); }

    // Starts serving: no partial packet, no pending error, the tick on its grid from now.
    void start();
    bool serving() const { return started; }

    // --- The port ---
    // Closes any open port, then opens `name` at `baudRate`. A failure is reported as asked;
    // either way the name and rate are kept, so a later choice of rate retries the same port.
    // A write waiting for its block is answered as failed first: ask through whenPortFree()
    // to let it end.
    PortOpenResult openPort(const std::string& name, std::int32_t baudRate, FailureReport report);
    // Closes the port and gives up any reconnect, once an exchange in progress has ended.
    void closePort();
    bool portOpen() const { return device.isOpen(); }
    // True while a lost port is being tried again.
    bool reconnecting() const { return schedule.waiting(); }
    const std::string& portName() const { return name; }
    std::int32_t baudRate() const { return rate; }
    // The port's state as last reported to the front end.
    const PortStatus& portStatus() const { return port; }
    // When the last command packet arrived, on the session's clock; empty before the first.
    std::optional<Time> lastPacketAt() const { return countedEvents.lastPacketAt(); }

    // --- The drives ---
    // Mounts the request's image (see DriveSlots::mount) and tells the front end. Refused for
    // a drive whose exchange is in progress (ask through whenDriveFree()) and after finish().
    MountResult mount(MountRequest request);
    // Once the drive's exchange in progress, if any, has ended.
    void unmount(std::int32_t drive);
    void unmountAll();
    // The end of serving: every drive and the port closed, and nothing mounted after it, so
    // work a remote view queued before the end cannot open an image no one will close. A
    // write still waiting for its block is answered as failed, the image untouched; a front
    // end that can wait for it asks through whenPortFree().
    void finish();
    // Protects or unprotects a loaded drive. False, with nothing changed, for an empty drive,
    // for unprotecting an image that could only be opened for reading, or for a drive whose
    // exchange is in progress (ask through whenDriveFree()).
    bool setProtected(std::int32_t drive, bool on);
    // What each drive holds (loaded, protected, read-only, scratch, its path, size and
    // history), read where it is kept.
    const DriveSlots& drives() const { return server.driveFiles; }

    // --- Histories ---
    // Every image mounted for writing keeps a history (see ImageHistory) unless turned off
    // here; it applies to the images mounted from then on. On by default, 64 MiB per image.
    void keepHistories(bool on, std::uint64_t limitBytes = kDefaultHistoryLimitBytes);
    // A checkpoint of the drive's image as it is now.
    HistoryOutcome checkpoint(std::int32_t drive);
    // Puts the drive's image back as it was at a checkpoint, between requests; for the
    // controller it is a disk change. The revert is a checkpoint too, so it can be undone.
    // Refused while the drive's exchange is in progress (ask through whenDriveFree()).
    HistoryOutcome revert(std::int32_t drive, std::uint64_t checkpoint);
    // The lamps, track panels and gauges as the display shows them.
    const ActivityModel& activity() const { return server.indicators; }
    // Shows a drive's activity as a request would (the window's published method).
    void UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus, std::int32_t trackNum,
                          std::int32_t trackLen) {
        server.indicators.UpdateIndicators(driveNum, headStatus, trackNum, trackLen);
    }
    // What the line carried and what went wrong on it since the session began.
    const LineCounters& counters() const { return lineCounts; }
    // Pushes every control's state to the display once, as a new window needs.
    void showAll() { server.indicators.showAll(); }

    // --- The exchange in progress ---
    // While an accepted write waits for its block, the drive it writes to and the port the
    // block comes through stay as they are. A change to either goes through these: it runs at
    // once when nothing waits on it, else, in the order asked, once the exchange has ended
    // (its "WSTA" sent), so nothing is ever changed half-way through a write.
    bool exchangeInProgress() const { return server.poller.waitingForBlock(); }
    bool driveBusy(std::int32_t drive) const { return server.poller.waitingFor(drive); }
    void whenDriveFree(std::int32_t drive, std::function<void()> change);
    void whenPortFree(std::function<void()> change);

    // --- The loop ---
    // When wake() should run next; empty when nothing is due until the port speaks. The line's
    // own time (a connection's idle limit) is among them.
    std::optional<Time> nextWakeAt() const;
    // Runs what is due now: the tick, a reconnect attempt.
    void wake();
    // The port says bytes (or a failure) arrived.
    void portReadable();
    // One pass of the poller, due or not (a front end's own timer, a test).
    void tick();
    // The session's clock.
    Time now() const { return clock(); }
    // A front end's own time: wake() calls `ring` once `at` has come, and nextWakeAt() wakes
    // the loop for it. One at a time; a new one replaces it. Safe to set from an event.
    void setAlarm(Time at, std::function<void()> ring) {
        alarmAt = at;
        alarm = std::move(ring);
    }
    // Whether the tick is running (it stops at rest).
    bool ticking() const { return tickDueAt.has_value(); }

  private:
    // `arrived`: bytes came since the last tick.
    void rearm(Time now, bool arrived = false);
    PollerState pollerState(bool arrived) const;
    // Closes a port that failed for good and schedules its return. True when it had.
    bool checkLost(Time now);
    // When the open line has work of its own though nothing arrives.
    std::optional<std::chrono::milliseconds> lineDueIn() const;
    void reconnect(Time now);
    void changed();
    // The front end hears of the port's state, which is kept for a remote view.
    void reportPort(PortStatus status);
    // A remote view hears what changed.
    void notify(SessionChange change);
    // Runs the changes that waited for an exchange, once none is in progress.
    void runDeferred();
    // The port is about to close: a write waiting for its block gets its "WSTA" now.
    void endExchangeForPort();
    // The line went quiet in this tick: the drives written since their last checkpoint have
    // a new one.
    void quietCheckpoints();
    // The maps since the last checkpoint started again: a remote view redraws them.
    void checkpointCounted();

    SerialDevice& device;
    Clock clock;
    // The front end's events.
    SessionEvents& events;
    SessionOptions options;
    ChangeHandler changeHandler;
    // The port's state as last reported.
    PortStatus port;
    // Between the server and the line and the front end's events: they count what passes.
    LineCounters lineCounts;
    CountingPort countedPort;
    CountingEvents countedEvents;
    DriveServer server;
    ReconnectSchedule schedule;
    WakeHandler wakeChanged;

    std::string name;
    std::int32_t rate = 0;
    bool started = false;
    bool finished = false;
    Time epoch{};
    std::optional<Time> tickDueAt;
    // Changes asked for while an exchange was in progress, in order.
    std::vector<std::function<void()>> deferred;
    std::optional<Time> alarmAt;
    std::function<void()> alarm;
};

}  // namespace corvid
