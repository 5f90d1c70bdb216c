/*
 * Carries a serial line over TCP in one of three ways picked from the parsed name: a raw
 * connection, an RFC 2217 connection whose telnet layer sets and confirms the UART, or a listener
 * serving one emulator at a time. open() connects or listens and, for RFC 2217, polls until the
 * bridge reports the rate it took. reopen() does the same without blocking, advancing a background
 * PendingConnect on each call. After that, pump() drives everything: it accepts or refuses
 * newcomers, drops silent ones, receives into a fixed ring and swaps in a waiting connection.
 * Reads drain the ring and writes go out raw or telnet-escaped.
 */
#include "platform/network_line.h"

#include <algorithm>

namespace corvid {

namespace {

using Clock = std::chrono::steady_clock;

// A block goes out whole before the data phase starts; this only bounds a stuck connection.
constexpr std::chrono::milliseconds kSendBound{10000};

// Formats a rate for the mismatch message; 9600 gives "9600 baud".
std::string rateText(std::int64_t rate) {
    return std::to_string(rate) + " baud";
}

// Maps a failed connect to an Open failure with the flags the session tests: an unresolved host is
// notFound, a refusal is refused, and an unreachable network and a timeout are both unreachable.
PortOpenResult connectFailure(const NetError& error) {
    PortOpenResult result;
    result.failure = PortOpenResult::Failure::Open;
    result.reason = error.text;
    result.notFound = error.kind == NetError::Kind::NoSuchHost;
    result.refused = error.kind == NetError::Kind::Refused;
    result.unreachable =
        error.kind == NetError::Kind::Unreachable || error.kind == NetError::Kind::TimedOut;
    return result;
}

}  // namespace

// Names that do not parse are claimed here too, so only a name parsed as Serial is left to a
// serial port; open() then reports the parser's error for them.
bool NetworkLine::handles(std::string_view name) {
    const ParsedLine parsed = parseLineName(name);
    return !parsed.line || parsed.line->kind != LineKind::Serial;
}

PortOpenResult NetworkLine::open(const std::string& name, std::int32_t baudRate) {
    // Any earlier listener, connection, waiting connection and pending reconnect are closed first,
    // so opening another name starts clean.
    close();
    PortOpenResult result;
    const ParsedLine parsed = parseLineName(name);
    if (!parsed.line || parsed.line->kind == LineKind::Serial) {
        result.failure = PortOpenResult::Failure::Open;
        // The parser's own text is kept when it gave one; otherwise the fixed reason stands.
        result.reason = parsed.error.empty() ? "not a network address" : parsed.error;
        result.notFound = true;
        return result;
    }
    address = *parsed.line;
    // A listener counts as open as soon as it binds; the emulator arrives later through pump().
    if (address.kind == LineKind::Listen) {
        NetError error;
        listening = listenTcp(address.host, address.port, error);
        if (!listening.valid()) {
            result.failure = PortOpenResult::Failure::Open;
            result.reason = error.text;
            result.notFound = error.kind == NetError::Kind::NoSuchHost;
            return result;
        }
        opened = true;
        changed();
        return result;
    }
    // Connecting blocks up to kConnectTimeout. For RFC 2217 the settings already went out in
    // beginLine(), so the wait that follows is only for the bridge's answers.
    result = connectTo(baudRate);
    if (result.ok() && address.kind == LineKind::Rfc2217) {
        result = awaitComPort(baudRate);
    }
    if (!result.ok()) {
        // A half-made line, such as one whose bridge refused the option, is torn down so that
        // isOpen() stays false.
        close();
        return result;
    }
    opened = true;
    changed();
    return result;
}

PortOpenResult NetworkLine::connectTo(std::int32_t baudRate) {
    NetError error;
    connected = connectTcp(address.host, address.port, kConnectTimeout, error);
    if (!connected.valid()) {
        return connectFailure(error);
    }
    beginLine(baudRate);
    return {};
}

// Through RFC 2217 the line's settings go out first thing.
void NetworkLine::beginLine(std::int32_t baudRate) {
    // The overrun notice is given once per connection, so each new connection clears the flag.
    overrun = false;
    if (address.kind == LineKind::Rfc2217) {
        // The telnet layer queues its requests for this rate; they are sent at once rather than
        // with the first write.
        telnet.begin(static_cast<std::uint32_t>(baudRate));
        sendTelnetAnswers();
    }
}

PortOpenResult NetworkLine::awaitComPort(std::int32_t baudRate) {
    // This wait uses the real clock, not the settable one, because the loop truly blocks on the
    // socket.
    const auto deadline = Clock::now() + kComPortAnswer;
    for (;;) {
        // Each pass first asks whether the answers so far decide. A refusal, a closed connection
        // or a rate answer ends the wait before the deadline.
        if (std::optional<PortOpenResult> outcome = comPortOutcome(baudRate, false)) {
            return *outcome;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // comPortOutcome() returns none only while timeUp is false, so the final call with timeUp
        // set always has a value to dereference.
        if (left.count() <= 0 || !waitReadable(connected, listening, left)) {
            return *comPortOutcome(baudRate, true);
        }
        // Receiving decodes telnet traffic, which updates the report and sends any answers it
        // calls for; a close sets failed through connectionGone().
        receiveTurn();
    }
}

// The bridge answers each setting with the value it took; the rate's answer comes first.
std::optional<PortOpenResult> NetworkLine::comPortOutcome(std::int32_t baudRate,
                                                          bool timeUp) const {
    const ComPortReport& report = telnet.report();
    PortOpenResult result;
    // The result starts as a Settings failure and is cleared only when the answered rate equals
    // the one asked. Asking for 9600 and hearing 4800 gives "the bridge set its line to 4800 baud
    // when asked for 9600 baud".
    result.failure = PortOpenResult::Failure::Settings;
    if (failed) {
        result.reason = "the bridge closed the connection while the line was being set";
    } else if (report.refused) {
        result.reason =
            "the bridge refused the COM-port option (RFC 2217); for a bridge that passes bytes "
            "raw, use tcp:" +
            address.host + ":" + std::to_string(address.port);
    } else if (!report.baudRate) {
        // Without a rate answer the outcome stays undecided until the caller says time is up.
        if (!timeUp) {
            return std::nullopt;
        }
        result.reason = "the bridge did not answer the COM-port settings (RFC 2217) within " +
                        std::to_string(kComPortAnswer.count()) +
                        " ms; a raw bridge is tcp:HOST:PORT";
    } else if (*report.baudRate != static_cast<std::uint32_t>(baudRate)) {
        result.reason = "the bridge set its line to " + rateText(*report.baudRate) +
                        " when asked for " + rateText(baudRate);
    } else {
        result.failure = PortOpenResult::Failure::None;
    }
    return result;
}

PortOpenResult NetworkLine::reopen(const std::string& name, std::int32_t baudRate) {
    const ParsedLine parsed = parseLineName(name);
    const bool connects = parsed.line && (parsed.line->kind == LineKind::RawTcp ||
                                          parsed.line->kind == LineKind::Rfc2217);
    // A line that is already open also goes through open(), which closes it and connects again
    // with blocking.
    if (!connects || opened) {
        // Listening begins at once; anything else is not this line's to retry.
        return open(name, baudRate);
    }
    // The same name keeps the pending connection across calls, which is what lets each call return
    // at once. A different name abandons it and starts over.
    if (name != reconnectName) {
        close();
        address = *parsed.line;
        reconnectName = name;
    }
    // Once an earlier call has made the connection, later calls go straight to checking the
    // bridge's answers.
    if (!connected.valid()) {
        if (std::optional<PortOpenResult> notMade = advanceReconnect(baudRate)) {
            return *notMade;
        }
    }
    if (address.kind == LineKind::Rfc2217) {
        receiveTurn();
        const std::optional<PortOpenResult> outcome =
            comPortOutcome(baudRate, now() - settingsSent >= kComPortAnswer);
        if (!outcome) {
            // The bridge may still answer, so the connection is kept for the next call.
            return stillConnecting();
        }
        if (!outcome->ok()) {
            close();
            return *outcome;
        }
    }
    reconnectName.clear();
    // From here on the line counts as open, and a later reopen() goes through open().
    opened = true;
    changed();
    return {};
}

std::optional<PortOpenResult> NetworkLine::advanceReconnect(std::int32_t baudRate) {
    using State = PendingConnect::State;
    if (reconnecting.state() != State::Connecting || now() - attemptBegan >= reconnectTimeout) {
        // The last attempt failed or has waited its time: a bridge back by now answers a new
        // one at once.
        attemptBegan = now();
        reconnecting.begin(address.host, address.port);
    }
    // A zero-length poll only looks at the attempt; it never holds up the caller's loop.
    switch (reconnecting.poll(std::chrono::milliseconds(0))) {
        case State::Connected:
            connected = reconnecting.take();
            beginLine(baudRate);
            // Starts the answer window that reopen() measures against kComPortAnswer.
            settingsSent = now();
            return std::nullopt;
        case State::Failed: {
            // The error is read before cancel().
            const PortOpenResult result = connectFailure(reconnecting.error());
            reconnecting.cancel();
            return result;
        }
        case State::Idle:
        case State::Connecting:
            break;
    }
    return stillConnecting();
}

// A pending attempt is an Open failure, so ok() stays false until reopen() finishes. The reason
// names the address being tried.
PortOpenResult NetworkLine::stillConnecting() const {
    PortOpenResult result;
    result.failure = PortOpenResult::Failure::Open;
    result.reason = "connecting to " + address.host + ":" + std::to_string(address.port);
    return result;
}

void NetworkLine::close() {
    // changed() is called only when a socket was actually open, so closing a closed line tells the
    // front end nothing.
    const bool had = listening.valid() || connected.valid();
    listening.close();
    connected.close();
    next.close();
    nextPeer.clear();
    reconnecting.cancel();
    reconnectName.clear();
    opened = false;
    // Clearing failed and the ring means a reopened line has no stale bytes and is not seen as
    // lost.
    failed = false;
    head = 0;
    queuedBytes = 0;
    peer.clear();
    if (had) {
        changed();
    }
}

bool NetworkLine::lost() {
    if (!opened) {
        return false;
    }
    // Pumping here lets a close already waiting on the socket be seen by this check rather than by
    // a later read.
    pump();
    return failed;
}

// A connection that comes while one is served waits until what the first has sent is read:
// a first that has closed behind a flood is seen gone only then, and the one waiting is
// taken. One that comes while another waits already is refused at once.
void NetworkLine::accept() {
    // Accepts until none is pending. The first extra connection is parked in next; any further one
    // is announced as refused and not kept.
    for (;;) {
        std::string from;
        NetSocket waiting = acceptWaiting(listening, from);
        if (!waiting.valid()) {
            return;
        }
        if (!next.valid()) {
            next = std::move(waiting);
            nextPeer = from;
            continue;
        }
        refuse(from);
    }
}

void NetworkLine::settleWaiting() {
    if (!next.valid()) {
        return;
    }
    // While one is served, the waiting connection is refused only after a turn that read the
    // served one dry. Until then, bytes still queued may end in a close that frees the line.
    if (connected.valid()) {
        if (caughtUp) {
            refuse(nextPeer);
            next.close();
        }
        return;
    }
    // The line is free: the waiting connection becomes the served one, its idle clock starts now,
    // and it has not yet spoken.
    connected = std::move(next);
    peer = std::move(nextPeer);
    nextPeer.clear();
    overrun = false;
    connectedAt = now();
    spoken = false;
    say("emulator connected from " + peer);
    ++connectionChanges;
    changed();
}

void NetworkLine::refuse(const std::string& from) const {
    say("connection from " + from + " closed: an emulator is connected already (from " + peer +
        ")");
}

bool NetworkLine::receiveTurn() {
    bool gained = false;
    // caughtUp is true only when a receive returned nothing before the budget ran out. With 20 KiB
    // waiting, the turn stops once the reads pass 16 KiB, leaving caughtUp false.
    caughtUp = false;
    for (std::size_t taken = 0; taken < kBytesPerTurn;) {
        const std::size_t got = receiveOnce(gained);
        // A close or failure also returns 0, so it too ends the turn as caught up.
        if (got == 0) {
            caughtUp = true;
            break;
        }
        taken += got;
    }
    return gained;
}

std::size_t NetworkLine::receiveOnce(bool& gained) {
    // With no connection, 0 ends the turn; this is how a listening line with no emulator reads
    // nothing.
    if (!connected.valid()) {
        return 0;
    }
    // Raw bytes go straight to the ring's tail while it has room; telnet's are decoded in the
    // scratch buffer first, and past a full ring bytes are read all the same (into scratch),
    // so a close behind them is seen at once.
    const bool decoding = address.kind == LineKind::Rfc2217;
    // Tail is where the next byte goes. Head 16000 with 1000 queued gives 17000 % 16384 = 616.
    const std::size_t tail = (head + queuedBytes) % input.size();
    // Room is capped by the free space, the run up to the ring's end and the scratch size, so one
    // direct read never wraps. At tail 16000 with the ring empty, room is 384.
    const std::size_t room =
        std::min({input.size() - queuedBytes, input.size() - tail, scratch.size()});
    // A full ring gives room 0, so raw bytes are also read into scratch, where keep() drops them.
    const bool direct = !decoding && room > 0;
    const std::span<std::uint8_t> into =
        direct ? std::span(input).subspan(tail, room) : std::span<std::uint8_t>(scratch);
    const Received got = receiveSome(connected, into);
    switch (got.kind) {
        case Received::Kind::Nothing:
            return 0;
        // A closed or failed connection takes 0 bytes but still counts as gained, since the
        // session must hear of it.
        case Received::Kind::Closed:
            connectionGone("closed the connection");
            gained = true;
            return 0;
        case Received::Kind::Failed:
            connectionGone(got.error);
            gained = true;
            return 0;
        case Received::Kind::Data:
            break;
    }
    std::size_t bytes = got.bytes;
    if (decoding) {
        // Decoding shrinks the data in place to payload bytes, with telnet commands removed; the
        // answers they call for go out at once.
        bytes = telnet.decode(into.first(bytes));
        sendTelnetAnswers();
    }
    if (!direct) {
        // Scratch bytes, decoded or overflowing, are copied into the ring; direct reads already
        // landed there.
        bytes = keep(std::span(scratch).first(bytes));
    }
    queuedBytes += bytes;
    gained = gained || bytes > 0;
    // Returns what came off the socket, not what was queued, so the turn's budget advances even
    // when everything was telnet commands or dropped.
    return got.bytes;
}

// Copies what fits into the ring; the rest is an overrun, as a UART without flow control has:
// no exchange of the protocol runs that far ahead of the poller, only a flood does.
std::size_t NetworkLine::keep(std::span<const std::uint8_t> bytes) {
    // With 16000 queued, 1024 arriving bytes keep 384 and drop 640.
    const std::size_t kept = std::min(bytes.size(), input.size() - queuedBytes);
    for (std::size_t i = 0; i < kept; ++i) {
        input[(head + queuedBytes + i) % input.size()] = bytes[i];
    }
    if (kept < bytes.size() && !overrun) {
        overrun = true;
        // peer is empty on connecting lines, so the bridge's address names the sender instead.
        say((peer.empty() ? address.host + ":" + std::to_string(address.port) : peer) +
            " sends faster than the line is served: what overruns its " +
            std::to_string(input.size()) + "-byte queue is dropped");
    }
    return kept;
}

std::optional<std::chrono::milliseconds> NetworkLine::dueIn() const {
    // Only a listening line's connection that has not yet spoken has a deadline.
    if (!listening.valid() || !connected.valid() || spoken) {
        return std::nullopt;
    }
    // With a 60 s limit, 45 s after connecting this gives 15000 ms; past the limit it gives 0
    // rather than a negative wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(connectedAt + idleLimit - now());
    return std::max(left, std::chrono::milliseconds(0));
}

void NetworkLine::closeIfIdle() {
    // Exactly 0 ms means the limit has passed; none or any larger value leaves the connection
    // alone.
    if (dueIn() != std::chrono::milliseconds(0)) {
        return;
    }
    say("emulator at " + peer + " closed: no valid packet within " +
        std::to_string(idleLimit.count()) + " s of connecting; waiting for the next connection");
    dropConnection();
    peer.clear();
}

void NetworkLine::dropConnection() {
    connected.close();
    // Counted so that pump() reports the drop to the session.
    ++connectionChanges;
    // What it left queued belongs to no packet anyone will answer.
    head = 0;
    queuedBytes = 0;
    changed();
}

void NetworkLine::connectionGone(const std::string& why) {
    dropConnection();
    // A listening line survives a lost emulator and waits for the next. A connecting line marks
    // itself failed, so lost() reports it to the session.
    if (address.kind == LineKind::Listen) {
        say("emulator at " + peer + " is gone (" + why + "); waiting for the next connection");
        peer.clear();
    } else {
        failed = true;
    }
}

bool NetworkLine::pump() {
    if (!opened) {
        return false;
    }
    // The counter is snapshotted so that a connection accepted, dropped as idle, lost or swapped
    // in during this call makes pump() return true even with no bytes.
    const std::uint32_t changesBefore = connectionChanges;
    if (listening.valid()) {
        accept();
        closeIfIdle();
    }
    const bool gained = receiveTurn();
    // Settling comes after receiving, so a served connection found closed this turn frees the line
    // for the waiting one at once, and caughtUp reflects this turn.
    settleWaiting();
    return gained || changesBefore != connectionChanges;
}

std::size_t NetworkLine::takeQueued(std::span<std::uint8_t> buf) {
    // Copies from head across the wrap. Head 16380 with 10 queued and a 10-byte buffer reads 16380
    // to 16383 and then 0 to 5, leaving head at 6.
    const std::size_t n = std::min(buf.size(), queuedBytes);
    for (std::size_t i = 0; i < n; ++i) {
        buf[i] = input[(head + i) % input.size()];
    }
    head = (head + n) % input.size();
    queuedBytes -= n;
    return n;
}

std::size_t NetworkLine::readAvailable(std::span<std::uint8_t> buf) {
    if (!opened || buf.empty()) {
        return 0;
    }
    // The sockets are read only when the queue cannot fill buf, so a full enough queue is served
    // without a system call.
    if (queuedBytes < buf.size()) {
        pump();
    }
    return takeQueued(buf);
}

std::size_t NetworkLine::readWithin(std::span<std::uint8_t> buf,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (opened && done < buf.size()) {
        done += takeQueued(buf.subspan(done));
        if (done == buf.size()) {
            break;
        }
        // A pump that gained anything loops again without waiting.
        if (pump()) {
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A listening line with no emulator returns what it has rather than waiting for one to
        // connect.
        if (left.count() <= 0 || !connected.valid() || failed) {
            break;
        }
        // Waits on both sockets, so a new connection on the listener also wakes the read.
        waitReadable(connected, listening, left);
    }
    return done;
}

void NetworkLine::write(std::span<const std::uint8_t> data) {
    if (!opened || !connected.valid() || data.empty()) {
        return;
    }
    // Raw lines send the data as it is. sendRaw() bounds each send by kSendBound and treats a
    // failure as a lost connection.
    if (address.kind != LineKind::Rfc2217) {
        sendRaw(data);
        return;
    }
    // Pending telnet answers go before the data, so negotiation replies are not held behind a long
    // write.
    sendTelnetAnswers();
    while (!data.empty() && connected.valid()) {
        // The encoder escapes as much input as fits in the 1024-byte escaped buffer: taken counts
        // input bytes consumed, and written counts the bytes to send.
        const TelnetLink::Escaped piece = telnet.encode(data, escaped);
        if (!sendRaw(std::span(escaped).first(piece.written))) {
            return;
        }
        data = data.subspan(piece.taken);
    }
}

void NetworkLine::sendTelnetAnswers() {
    // Called after each decode and before each write, so answers go out as soon as the telnet
    // layer has them.
    if (!telnet.pending().empty()) {
        const std::span<const std::uint8_t> answers = telnet.pending();
        telnet.sent();
        sendRaw(answers);
    }
}

bool NetworkLine::sendRaw(std::span<const std::uint8_t> data) {
    std::string error;
    if (sendAll(connected, data, kSendBound, error)) {
        return true;
    }
    // A failed send tears the connection down: a listening line waits for the next emulator, and a
    // connecting one turns failed.
    connectionGone(error);
    return false;
}

void NetworkLine::say(const std::string& line) const {
    // Both callbacks are optional; without a handler, the notice or the change goes unreported.
    if (notice) {
        notice(line);
    }
}

void NetworkLine::changed() const {
    if (socketsChanged) {
        socketsChanged();
    }
}

}  // namespace corvid
