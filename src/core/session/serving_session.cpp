#include "core/session/serving_session.h"

#include <algorithm>

#include "core/session/tick_decision.h"

namespace corvid {

ServingSession::ServingSession(SerialDevice& serial, DriveDisplay& display, SessionEvents& sink,
                               Clock now, SessionOptions chosen)
    : device(serial),
      clock(std::move(now)),
      tap(display, sink, clock, serial),
      events(tap),
      options(chosen),
      server(serial, tap, tap) {
    server.transfers.setSyncWrites(options.syncWrites);
    keepHistories(options.keepHistory, options.historyLimitBytes);
}

void ServingSession::Tap::setTrackText(int drive, std::string_view text) {
    display.setTrackText(drive, text);
    notify(SessionChange::Activity);
}

void ServingSession::Tap::setTrackCaption(int drive, std::string_view caption) {
    display.setTrackCaption(drive, caption);
    notify(SessionChange::Activity);
}

void ServingSession::Tap::setLamp(Lamp lamp, LampColour colour) {
    display.setLamp(lamp, colour);
    // The receive lamp is the line's, not a drive's: no remote view shows it.
    if (lamp != Lamp::SerialRcv) {
        notify(SessionChange::Activity);
    }
}

void ServingSession::Tap::packetReceived(const CommandPacket& packet) {
    lastPacketAt = clock();
    line.heardPacket();
    events.packetReceived(packet);
    notify(SessionChange::Packet);
}

void ServingSession::Tap::portChanged(const PortStatus& status) {
    port = status;
    events.portChanged(status);
    notify(SessionChange::Port);
}

void ServingSession::Tap::driveMounted(std::int32_t drive, const std::filesystem::path& path) {
    events.driveMounted(drive, path);
    notify(SessionChange::Drives);
}

void ServingSession::Tap::driveUnmounted(std::int32_t drive) {
    events.driveUnmounted(drive);
    notify(SessionChange::Drives);
}

void ServingSession::Tap::driveProtectionChanged(std::int32_t drive, bool on) {
    events.driveProtectionChanged(drive, on);
    notify(SessionChange::Drives);
}

void ServingSession::Tap::driveReverted(std::int32_t drive, std::uint64_t checkpoint) {
    events.driveReverted(drive, checkpoint);
    notify(SessionChange::Drives);
}

void ServingSession::keepHistories(bool on, std::uint64_t limitBytes) {
    server.driveFiles.setHistorySettings(
        {.enabled = on, .limitBytes = limitBytes, .sync = options.syncWrites, .unixMsNow = {}});
}

HistoryOutcome ServingSession::revert(std::int32_t drive, std::uint64_t checkpoint) {
    HistoryOutcome outcome = server.revert(drive, checkpoint);
    if (outcome.ok) {
        events.driveReverted(drive, outcome.checkpoint);
    }
    return outcome;
}

void ServingSession::start() {
    server.poller.reset();
    started = true;
    epoch = clock();
    tickDueAt.reset();
    rearm(epoch);
    changed();
}

PortOpenResult ServingSession::openPort(const std::string& portName, std::int32_t baudRate,
                                        FailureReport report) {
    schedule.reopened();
    device.close();
    name = portName;
    rate = baudRate;
    PortOpenResult result = device.open(name, rate);
    if (result.ok()) {
        events.portChanged({PortState::Open, name, rate, {}});
    } else {
        events.portChanged({PortState::Failed, name, rate, result.reason});
        if (report == FailureReport::Message) {
            server.poller.raisePortError();
        }
    }
    rearm(clock());
    changed();
    return result;
}

void ServingSession::closePort() {
    const bool wasOpen = device.isOpen() || schedule.waiting();
    schedule.reopened();
    device.close();
    if (wasOpen) {
        events.portChanged({PortState::Closed, name, rate, {}});
    }
    changed();
}

namespace {
MountResult refusedAtTheEnd() {
    MountResult refused;
    refused.error = "The server is closing; no image is mounted now.";
    return refused;
}
}  // namespace

MountResult ServingSession::mount(std::int32_t drive, const std::filesystem::path& path,
                                  bool writeProtect, bool scratch) {
    if (finished) {
        return refusedAtTheEnd();
    }
    MountResult result = server.mount(drive, path, writeProtect, scratch);
    if (result.mounted) {
        events.driveMounted(drive, path);
    }
    return result;
}

MountResult ServingSession::mount(std::int32_t drive, ImageFile file,
                                  const std::filesystem::path& path, bool writeProtect,
                                  bool scratch) {
    if (finished) {
        return refusedAtTheEnd();
    }
    MountResult result = server.mount(drive, std::move(file), path, writeProtect, scratch);
    if (result.mounted) {
        events.driveMounted(drive, path);
    }
    return result;
}

bool ServingSession::setProtected(std::int32_t drive, bool on) {
    if (!server.driveFiles.setProtected(drive, on)) {
        return false;
    }
    events.driveProtectionChanged(drive, on);
    return true;
}

void ServingSession::unmount(std::int32_t drive) {
    const bool wasLoaded = server.driveFiles.isLoaded(drive);
    server.unmount(drive);
    if (wasLoaded) {
        events.driveUnmounted(drive);
    }
}

void ServingSession::unmountAll() {
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        unmount(drive);
    }
}

void ServingSession::finish() {
    finished = true;
    unmountAll();
    closePort();
}

std::optional<ServingSession::Time> ServingSession::nextWakeAt() const {
    std::optional<Time> at = tickDueAt;
    if (const std::optional<Time> retry = schedule.nextAttemptAt()) {
        at = at ? std::min(*at, *retry) : *retry;
    }
    if (const std::optional<std::chrono::milliseconds> line = lineDueIn()) {
        const Time due = clock() + *line;
        at = at ? std::min(*at, due) : due;
    }
    return at;
}

std::optional<std::chrono::milliseconds> ServingSession::lineDueIn() const {
    return device.isOpen() ? device.dueIn() : std::nullopt;
}

void ServingSession::wake() {
    const Time now = clock();
    if (tickDueAt && now >= *tickDueAt) {
        tick();
    }
    if (schedule.due(clock())) {
        reconnect(clock());
    }
    if (lineDueIn() == std::chrono::milliseconds(0)) {
        checkLost(clock());
    }
    changed();
}

void ServingSession::portReadable() {
    const Time now = clock();
    if (checkLost(now)) {
        // A failure, not an arrival: nothing waits to be read.
        changed();
        return;
    }
    // Without the low-latency path the bytes wait for the tick, which has work now.
    const bool arrived = !(options.lowLatency && started) || server.poller.receive();
    rearm(now, arrived);
    changed();
}

void ServingSession::tick() {
    if (!started) {
        return;
    }
    const Time now = clock();
    const Time due = tickDueAt.value_or(now);
    // The next tick is armed before this one runs: a message box shown from inside it runs a
    // nested loop in which ticks go on serving.
    tickDueAt = nextGridTick(epoch, std::max(now, due));
    changed();
    const bool arrived = server.poller.tick();
    checkLost(clock());
    if (!tickHasWork(pollerState(arrived))) {
        tickDueAt.reset();
    }
    changed();
}

// Starts the tick on its grid once something gives it work.
void ServingSession::rearm(Time now, bool arrived) {
    if (started && !tickDueAt && tickHasWork(pollerState(arrived))) {
        tickDueAt = nextGridTick(epoch, now);
    }
}

PollerState ServingSession::pollerState(bool arrived) const {
    return {arrived, server.poller.pendingBytes(), server.poller.quietPolls(),
            server.poller.portErrorPending()};
}

bool ServingSession::checkLost(Time now) {
    if (!device.isOpen() || !device.lost()) {
        return false;
    }
    device.close();
    schedule.lost(now);
    events.portChanged({PortState::Lost, name, rate, {}});
    return true;
}

void ServingSession::reconnect(Time now) {
    const PortOpenResult result = device.reopen(name, rate);
    if (!result.ok()) {
        schedule.failed(now);
        return;
    }
    // Whatever was half received before the loss belongs to no packet.
    server.poller.reset();
    schedule.reopened();
    events.portChanged({PortState::Reopened, name, rate, {}});
    rearm(clock());
}

void ServingSession::changed() {
    if (wakeChanged) {
        wakeChanged();
    }
}

}  // namespace corvid
