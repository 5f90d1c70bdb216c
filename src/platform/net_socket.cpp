/*
 * Connects, listens, accepts and sends over the per-platform calls in net_system. PendingConnect
 * walks the resolved addresses one at a time, holding the live attempt in `trying`, the next index
 * in `tried` and the latest reason in `failure`. Callers call begin, poll while it reports
 * Connecting, and take once it is Connected. cancel, or another begin, drops everything.
 * connectTcp runs that sequence as one blocking call under a single deadline.
 */
#include "platform/net_socket.h"

#include <algorithm>
#include <array>

#include "platform/net_system.h"

namespace corvid {

namespace {

using Clock = std::chrono::steady_clock;
using net_system::Step;

// A deadline already past gives 0 ms, never a negative wait. connectTcp reads 0 ms as timed out.
std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

// Cancelling first closes any earlier socket and restarts the address list from index 0.
PendingConnect::State PendingConnect::begin(const std::string& host, std::uint16_t port) {
    cancel();
    if (!net_system::resolve(host, port, false, addresses, failure)) {
        now = State::Failed;
        return now;
    }
    // This preset reason covers a resolve that returned no addresses. Each address that fails in
    // next() overwrites it.
    failure = {NetError::Kind::Other, "no address to connect to"};
    return next();
}

PendingConnect::State PendingConnect::next() {
    // The previous address's socket is closed before the next one is opened.
    trying.close();
    // `tried` moves on before the attempt, so an address is never tried twice. A connect that
    // finishes at once reports Connected without polling.
    while (tried < addresses.size()) {
        const SocketAddress& address = addresses[tried++];
        NetSocket socket = net_system::openStream(address, failure);
        if (!socket.valid()) {
            continue;
        }
        const Step step = net_system::beginConnect(socket, address, failure);
        if (step == Step::Failed) {
            continue;
        }
        trying = std::move(socket);
        now = step == Step::Done ? State::Connected : State::Connecting;
        return now;
    }
    now = State::Failed;
    return now;
}

PendingConnect::State PendingConnect::poll(std::chrono::milliseconds wait) {
    if (now != State::Connecting) {
        return now;
    }
    // When an attempt fails, next() moves to the next address, and the result may be Connecting
    // again, for further polls.
    switch (net_system::connectEnded(trying, wait, failure)) {
        case Step::Done:
            now = State::Connected;
            return now;
        case Step::Pending:
            return now;
        case Step::Failed:
            return next();
    }
    return now;
}

// A call in any other state gives an invalid socket and changes nothing. On success `failure` is
// left as it was.
NetSocket PendingConnect::take() {
    if (now != State::Connected) {
        return {};
    }
    net_system::setNoDelay(trying);
    now = State::Idle;
    addresses.clear();
    tried = 0;
    return std::move(trying);
}

void PendingConnect::cancel() {
    trying.close();
    addresses.clear();
    tried = 0;
    failure = {};
    now = State::Idle;
}

// One deadline covers every address. With a 5000 ms timeout and a first address that fails after
// 3000 ms, the rest share the remaining 2000 ms.
NetSocket connectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                     NetError& error) {
    const auto deadline = Clock::now() + timeout;
    PendingConnect pending;
    PendingConnect::State state = pending.begin(host, port);
    while (state == PendingConnect::State::Connecting) {
        const std::chrono::milliseconds wait = left(deadline);
        // The time is checked before each poll. If begin already reported Connected or Failed, the
        // loop never runs.
        if (wait.count() == 0) {
            error = net_system::timedOut();
            return {};
        }
        state = pending.poll(wait);
    }
    if (state != PendingConnect::State::Connected) {
        error = pending.error();
        return {};
    }
    error = {};
    return pending.take();
}

// Addresses are tried in resolver order and the first that binds and listens wins. If none does,
// `error` holds the last failure.
NetSocket listenTcp(const std::string& address, std::uint16_t port, NetError& error) {
    std::vector<SocketAddress> addresses;
    if (!net_system::resolve(address, port, true, addresses, error)) {
        return {};
    }
    error = {NetError::Kind::Other, "no address to listen on"};
    for (const SocketAddress& at : addresses) {
        NetSocket socket = net_system::openStream(at, error);
        if (socket.valid() && net_system::bindListening(socket, at, error)) {
            error = {};
            return socket;
        }
    }
    return {};
}

// `peer` is written only when a connection is taken.
NetSocket acceptWaiting(NetSocket& listener, std::string& peer) {
    if (!listener.valid()) {
        return {};
    }
    SocketAddress from;
    NetSocket socket = net_system::acceptOne(listener, from);
    if (!socket.valid()) {
        return {};
    }
    net_system::setNoDelay(socket);
    std::string host;
    std::string service;
    if (net_system::numericName(from, host, service)) {
        // An IPv6 host is put in brackets so the port stays distinct, as in "[::1]:40312".
        const bool v6 = host.find(':') != std::string::npos;
        peer = (v6 ? "[" + host + "]" : host) + ":" + service;
    } else {
        peer = "an unknown address";
    }
    return socket;
}

// The bound covers the whole send, not each chunk. A partial send moves the span forward and the
// loop tries again.
bool sendAll(NetSocket& socket, std::span<const std::uint8_t> data, std::chrono::milliseconds bound,
             std::string& error) {
    const auto deadline = Clock::now() + bound;
    while (!data.empty()) {
        if (!socket.valid()) {
            error = "not connected";
            return false;
        }
        const net_system::Sent sent = net_system::sendSome(socket, data);
        switch (sent.step) {
            case Step::Done:
                data = data.subspan(sent.bytes);
                break;
            case Step::Pending: {
                const std::array<const NetSocket*, 1> one{&socket};
                // A false result means no room opened within the time left, so the send gives up
                // with what it has sent so far.
                if (!net_system::waitFor(one, true, left(deadline))) {
                    error = "the connection takes no more data (sending timed out)";
                    return false;
                }
                break;
            }
            case Step::Failed:
                error = sent.error;
                return false;
        }
    }
    return true;
}

// An invalid socket is passed along with the valid one, and the wait applies only to the valid
// sockets.
bool waitReadable(const NetSocket& first, const NetSocket& second,
                  std::chrono::milliseconds timeout) {
    const std::array<const NetSocket*, 2> both{&first, &second};
    return net_system::waitFor(both, false, timeout);
}

}  // namespace corvid
