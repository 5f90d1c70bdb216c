/*
 * Runs one serving session on a single thread: it owns the counting wrappers and the DriveServer
 * built over them, and turns the front end's wake() and portReadable() calls into poller ticks,
 * block serving, lost-port checks and reconnects. The tick runs on a grid counted from the epoch
 * set by start(), stops when tickHasWork finds nothing to do, and rearm() starts it again. Drive
 * or port changes asked for while a write waits for its block are queued in `deferred` and run by
 * runDeferred() once the exchange ends. After each step, changed() lets the loop re-arm its timer
 * from nextWakeAt(), and notify() tells a remote view what changed.
 */
#include "core/session/serving_session.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/session/tick_decision.h"

namespace corvid {

// The members are declared in the order the server needs: lineCounts, countedPort and
// countedEvents come before server, so they are built before it wraps them. The lambdas call the
// member clock, not the moved-from argument.
ServingSession::ServingSession(SerialDevice& serial, DriveDisplay& display, SessionEvents& sink,
                               Clock now, const SessionOptions& chosen)
    : device(serial),
      clock(std::move(now)),
      events(sink),
      options(chosen),
      countedPort(serial, lineCounts),
      countedEvents(
          sink, lineCounts, [this] { return clock(); }, &serial,
          [this](SessionChange change) { notify(change); }),
      server(countedPort, display, countedEvents, [this] { return clock(); }) {
    // Whenever the indicators show something new, a remote view hears Activity.
    server.indicators.setShownHandler([this] { notify(SessionChange::Activity); });
    server.transfers.setSyncWrites(options.syncWrites);
    // Applies the history option once here, so images mounted from the start follow it.
    keepHistories(options.keepHistory, options.historyLimitBytes);
}

void ServingSession::keepHistories(bool on, std::uint64_t limitBytes) {
    // History writes use the same sync choice as the transfers.
    server.driveFiles.setHistorySettings(
        {.enabled = on, .limitBytes = limitBytes, .sync = options.syncWrites, .unixMsNow = {}});
}

namespace {
std::string busyText(std::int32_t drive) {
    return "drive " + std::to_string(drive) + " is taking a track from the line; try again";
}
}  // namespace

// Only a successful checkpoint restarts the drive's writes-since-checkpoint count and makes a
// remote view redraw its maps.
HistoryOutcome ServingSession::checkpoint(std::int32_t drive) {
    HistoryOutcome outcome = server.driveFiles.checkpoint(drive);
    if (outcome.ok) {
        lineCounts.checkpointed(drive);
        checkpointCounted();
    }
    return outcome;
}

HistoryOutcome ServingSession::revert(std::int32_t drive, std::uint64_t checkpoint) {
    // A revert is refused while the drive is busy rather than queued; the outcome carries
    // checkpoint 0 and the busy text.
    if (driveBusy(drive)) {
        return {false, 0, busyText(drive)};
    }
    HistoryOutcome outcome = server.revert(drive, checkpoint);
    if (outcome.ok) {
        lineCounts.checkpointed(drive);
        checkpointCounted();
        events.driveReverted(drive, outcome.checkpoint);
        notify(SessionChange::Drives);
    }
    return outcome;
}

void ServingSession::start() {
    // Drops any partial packet and pending error before the epoch is set; rearm schedules a tick
    // only if the poller then has work.
    server.poller.reset();
    started = true;
    epoch = clock();
    tickDueAt.reset();
    rearm(epoch);
    changed();
}

PortOpenResult ServingSession::openPort(const std::string& portName, std::int32_t baudRate,
                                        FailureReport report) {
    // A write waiting for its block is answered first, so the changes it held back run before the
    // port closes. reopened() also gives up any reconnect in progress.
    endExchangeForPort();
    schedule.reopened();
    device.close();
    // The name and rate are stored before the open, so a failed open still leaves them for a
    // reconnect or a later retry.
    name = portName;
    rate = baudRate;
    server.transfers.setLineRate(rate);
    PortOpenResult result = device.open(name, rate);
    if (result.ok()) {
        reportPort({PortState::Open, name, rate, {}});
    } else {
        reportPort({PortState::Failed, name, rate, result.reason});
        // Silent raises no pending error, so the tick has nothing to show. Message raises one,
        // which the rearm below counts as work.
        if (report == FailureReport::Message) {
            server.poller.raisePortError();
        }
    }
    rearm(clock());
    changed();
    return result;
}

void ServingSession::closePort() {
    // Rather than cutting a write short, the close is queued and calls itself again once the
    // exchange ends.
    if (exchangeInProgress()) {
        whenPortFree([this] { closePort(); });
        return;
    }
    // A lost port being retried counts as open here, so giving up the reconnect still reports
    // Closed. Closing a port that is already closed reports nothing.
    const bool wasOpen = device.isOpen() || schedule.waiting();
    schedule.reopened();
    device.close();
    if (wasOpen) {
        reportPort({PortState::Closed, name, rate, {}});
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

MountResult ServingSession::mount(MountRequest request) {
    // Once finish() has run, any mount is refused, even one queued earlier.
    if (finished) {
        return refusedAtTheEnd();
    }
    const std::int32_t drive = request.drive;
    if (driveBusy(drive)) {
        MountResult refused;
        refused.error = busyText(drive);
        return refused;
    }
    // The path is copied before the request is moved into the server, because the event below
    // needs it.
    const std::filesystem::path path = request.path;
    MountResult result = server.mount(std::move(request));
    if (result.mounted) {
        lineCounts.mounted(drive);
        events.driveMounted(drive, path);
        notify(SessionChange::Drives);
    }
    return result;
}

bool ServingSession::setProtected(std::int32_t drive, bool on) {
    if (driveBusy(drive) || !server.driveFiles.setProtected(drive, on)) {
        return false;
    }
    events.driveProtectionChanged(drive, on);
    notify(SessionChange::Drives);
    return true;
}

// A busy drive queues this same call, which checks again when it runs.
void ServingSession::unmount(std::int32_t drive) {
    if (driveBusy(drive)) {
        whenDriveFree(drive, [this, drive] { unmount(drive); });
        return;
    }
    // Read before the unmount, so emptying an empty drive raises no event.
    const bool wasLoaded = server.driveFiles.isLoaded(drive);
    server.unmount(drive);
    if (wasLoaded) {
        events.driveUnmounted(drive);
        notify(SessionChange::Drives);
    }
}

void ServingSession::unmountAll() {
    // A busy drive is queued rather than skipped, so each drive is emptied once its own exchange
    // ends.
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        unmount(drive);
    }
}

void ServingSession::finish() {
    // The waiting write is answered first, so the unmounts and the close below find its drive and
    // the port free. `finished` is set before the unmounts, so nothing can be mounted again.
    endExchangeForPort();
    finished = true;
    unmountAll();
    closePort();
}

std::optional<ServingSession::Time> ServingSession::nextWakeAt() const {
    // Takes the earliest of the tick, a reconnect attempt, a block deadline, the line's own time
    // and the alarm. For example, a tick at 40 ms and a retry at 1000 ms give 40 ms. The result is
    // empty only when none of them is set.
    std::optional<Time> at = tickDueAt;
    if (const std::optional<Time> retry = schedule.nextAttemptAt()) {
        at = at ? std::min(*at, *retry) : *retry;
    }
    if (const std::optional<Time> deadline = server.poller.blockDeadline()) {
        at = at ? std::min(*at, *deadline) : *deadline;
    }
    if (const std::optional<std::chrono::milliseconds> line = lineDueIn()) {
        // The line gives a delay, so it is added to now before it is compared with the absolute
        // times.
        const Time due = clock() + *line;
        at = at ? std::min(*at, due) : due;
    }
    if (alarmAt) {
        at = at ? std::min(*at, *alarmAt) : *alarmAt;
    }
    return at;
}

std::optional<std::chrono::milliseconds> ServingSession::lineDueIn() const {
    return device.isOpen() ? device.dueIn() : std::nullopt;
}

void ServingSession::wake() {
    const Time now = clock();
    // Each later check reads the clock again, because the steps before it take time.
    if (tickDueAt && now >= *tickDueAt) {
        tick();
    }
    // A data phase's deadline falls between ticks where the write came at once.
    if (const std::optional<Time> deadline = server.poller.blockDeadline();
        deadline && clock() >= *deadline) {
        server.poller.serveBlock();
        runDeferred();
    }
    if (schedule.due(clock())) {
        reconnect(clock());
    }
    // Only once the line's own time has come is the port checked for loss here.
    if (lineDueIn() == std::chrono::milliseconds(0)) {
        checkLost(clock());
    }
    if (alarmAt && clock() >= *alarmAt) {
        // Taken first: the ring may set the next one.
        std::function<void()> ring = std::move(alarm);
        alarm = {};
        alarmAt.reset();
        if (ring) {
            ring();
        }
    }
    changed();
}

void ServingSession::portReadable() {
    const Time now = clock();
    // A readable signal can also mean the port failed; checkLost then closes it and starts the
    // retry schedule.
    if (checkLost(now)) {
        // A failure, not an arrival: nothing waits to be read.
        changed();
        return;
    }
    bool arrived = true;
    // In low-latency mode, bytes are parsed as they arrive. Otherwise `arrived` stays true, so
    // rearm starts the tick that will parse them.
    if (options.lowLatency && started) {
        arrived = server.poller.receive();
        if (server.poller.endedExchange()) {
            // It stopped where the write's exchange ended: what waited for it runs before
            // the bytes behind the block are served.
            runDeferred();
            // A second receive takes the bytes already buffered behind the block; an arrival in
            // either call counts.
            arrived = server.poller.receive() || arrived;
        }
    } else if (server.poller.waitingForBlock()) {
        // A block is taken as it comes in either mode, as the one read of it would; the
        // packets behind it wait for the tick, which has work now.
        server.poller.serveBlock();
        runDeferred();
    }
    rearm(now, arrived);
    changed();
}

void ServingSession::tick() {
    if (!started) {
        return;
    }
    const Time now = clock();
    // The next slot is counted on the grid from `epoch`, after the later of now and the slot this
    // tick was due at.
    const Time due = tickDueAt.value_or(now);
    tickDueAt = nextGridTick(epoch, std::max(now, due));
    // Read before the pass, so the quiet checkpoints run only on the pass where quietPolls first
    // reaches kQuietPolls, not on every quiet pass after it.
    const std::int32_t quietBefore = server.poller.quietPolls();
    const bool arrived = server.poller.tick();
    if (server.poller.endedExchange()) {
        runDeferred();
    }
    if (quietBefore < kQuietPolls && server.poller.quietPolls() == kQuietPolls) {
        quietCheckpoints();
    }
    checkLost(clock());
    // With no work left, the tick stops; rearm restarts it on the grid when bytes or an error
    // bring work.
    if (!tickHasWork(pollerState(arrived))) {
        tickDueAt.reset();
    }
    changed();
}

// Starts the tick on its grid once something gives it work.
void ServingSession::rearm(Time now, bool arrived) {
    // A tick that is already due is left alone, so repeated arrivals do not move its slot.
    if (started && !tickDueAt && tickHasWork(pollerState(arrived))) {
        tickDueAt = nextGridTick(epoch, now);
    }
}

PollerState ServingSession::pollerState(bool arrived) const {
    return {arrived, server.poller.pendingBytes(), server.poller.quietPolls(),
            server.poller.portErrorPending(), server.poller.waitingForBlock()};
}

bool ServingSession::checkLost(Time now) {
    // Only an open port can be lost; otherwise this returns false and the schedule is untouched.
    if (!device.isOpen() || !device.lost()) {
        return false;
    }
    // The block cannot come now; its "WSTA" goes nowhere, as a read on a dead port would.
    server.poller.abandonBlock();
    device.close();
    // The time of the loss starts the once-a-second retries, which nextWakeAt() now includes.
    schedule.lost(now);
    reportPort({PortState::Lost, name, rate, {}});
    if (server.poller.endedExchange()) {
        runDeferred();
    }
    return true;
}

void ServingSession::reconnect(Time now) {
    // Reopens with the stored name and rate. A failure only moves the next attempt a second on.
    const PortOpenResult result = device.reopen(name, rate);
    if (!result.ok()) {
        schedule.failed(now);
        return;
    }
    // Whatever was half received before the loss belongs to no packet.
    server.poller.reset();
    schedule.reopened();
    reportPort({PortState::Reopened, name, rate, {}});
    // Rearms from a fresh clock reading, as the reopen took time.
    rearm(clock());
}

void ServingSession::whenDriveFree(std::int32_t drive, std::function<void()> change) {
    if (driveBusy(drive)) {
        // Drive and port changes share one queue, so they run in the order they were asked.
        deferred.push_back(std::move(change));
        return;
    }
    change();
}

void ServingSession::whenPortFree(std::function<void()> change) {
    if (exchangeInProgress()) {
        deferred.push_back(std::move(change));
        return;
    }
    change();
}

void ServingSession::runDeferred() {
    // Returns while the exchange goes on, so no change runs half-way through a write.
    if (exchangeInProgress() || deferred.empty()) {
        return;
    }
    std::vector<std::function<void()>> due;
    // Swapped out before running, so a change that queues itself again, such as an unmount finding
    // its drive busy once more, lands in the fresh list rather than the one being walked.
    due.swap(deferred);
    for (std::function<void()>& change : due) {
        change();
    }
    changed();
}

void ServingSession::endExchangeForPort() {
    server.poller.abandonBlock();
    if (server.poller.endedExchange()) {
        runDeferred();
    }
}

void ServingSession::quietCheckpoints() {
    // Only drives that keep a history and have at least one touched track since their last
    // checkpoint are counted; the remote view is told once, however many drives qualified.
    bool any = false;
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        if (server.driveFiles.keepsHistory(drive) &&
            tracksTouched(lineCounts.drive(drive).writesSinceCheckpoint) > 0) {
            lineCounts.checkpointed(drive);
            any = true;
        }
    }
    if (any) {
        checkpointCounted();
    }
}

void ServingSession::checkpointCounted() {
    notify(SessionChange::Line);
}

void ServingSession::reportPort(PortStatus status) {
    // Stored before the event, so portStatus() already gives the new state to whoever hears it.
    port = std::move(status);
    events.portChanged(port);
    notify(SessionChange::Port);
}

void ServingSession::notify(SessionChange change) {
    // An empty handler drops the change.
    if (changeHandler) {
        changeHandler(change);
    }
}

void ServingSession::changed() {
    // Tells the loop to read nextWakeAt() again; an empty handler drops it.
    if (wakeChanged) {
        wakeChanged();
    }
}

}  // namespace corvid
