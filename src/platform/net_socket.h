#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/socket_handle.h"

namespace corvid {

// A connection being made without blocking: begun, then looked at from the caller's loop,
// waiting only as long as the caller allows, until it is made or every address the name
// resolved to has failed.
class PendingConnect {
  public:
    enum class State : std::uint8_t { Idle, Connecting, Connected, Failed };

    // Gives up any attempt, then resolves HOST:PORT (a numeric address at once, a name through
    // the system's resolver) and begins connecting to its first address.
    State begin(const std::string& host, std::uint16_t port);
    // Waits at most `wait` for the attempt; one that fails goes on to the next address.
    State poll(std::chrono::milliseconds wait);
    // The connection made, with TCP_NODELAY set, since the protocol waits on every short
    // packet. Idle afterwards.
    NetSocket take();
    // Gives up the attempt.
    void cancel();

    State state() const { return now; }
    // Why it failed: the last address's reason.
    const NetError& error() const { return failure; }

  private:
    // Begins with the next address, or fails when none is left.
    State next();

    std::vector<SocketAddress> addresses;
    std::size_t tried = 0;
    NetSocket trying;
    NetError failure;
    State now = State::Idle;
};

// Connects to HOST:PORT within `timeout` (in all), trying each address the name resolves to;
// the socket comes back with TCP_NODELAY set.
NetSocket connectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                     NetError& error);

// Listens on ADDR:PORT for one connection at a time.
NetSocket listenTcp(const std::string& address, std::uint16_t port, NetError& error);

// A connection waiting on a listening socket, with TCP_NODELAY set, or an invalid socket when
// none waits. `peer` is its address as text ("127.0.0.1:40312").
NetSocket acceptWaiting(NetSocket& listener, std::string& peer);

// What one receive found.
struct Received {
    enum class Kind : std::uint8_t { Data, Nothing, Closed, Failed };
    Kind kind = Kind::Nothing;
    std::size_t bytes = 0;
    // The system's text when it failed.
    std::string error;
};
Received receiveSome(NetSocket& socket, std::span<std::uint8_t> buf);

// Sends all of `data`, waiting at most `bound` in all for room; false when the connection
// failed or the bound passed, with the system's text in `error`.
bool sendAll(NetSocket& socket, std::span<const std::uint8_t> data, std::chrono::milliseconds bound,
             std::string& error);

// Waits until either socket can be read (or has a connection waiting, or has closed), or the
// time is up. Either may be invalid.
bool waitReadable(const NetSocket& first, const NetSocket& second,
                  std::chrono::milliseconds timeout);

}  // namespace corvid
