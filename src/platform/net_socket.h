#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvid {

// A TCP socket, closed when it goes. Non-blocking: every wait is one of the calls below, with
// its own bound. One implementation file per platform (POSIX sockets, Winsock).
class NetSocket {
  public:
    // The platform's handle: a descriptor, or a SOCKET as an integer.
    using Handle = std::intptr_t;
    static constexpr Handle kNone = -1;

    NetSocket() = default;
    explicit NetSocket(Handle handle) : handle(handle) {}
    ~NetSocket() { close(); }
    NetSocket(NetSocket&& other) noexcept : handle(other.handle) { other.handle = kNone; }
    NetSocket& operator=(NetSocket&& other) noexcept;
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    bool valid() const { return handle != kNone; }
    Handle native() const { return handle; }
    void close();

  private:
    Handle handle = kNone;
};

// Why a connection or a listening socket could not be had, in the system's words.
struct NetError {
    enum class Kind : std::uint8_t {
        None,
        NoSuchHost,
        Refused,
        Unreachable,
        TimedOut,
        InUse,
        Other
    };
    Kind kind = Kind::None;
    std::string text;
};

// Connects to HOST:PORT within `timeout`, trying each address the name resolves to; the
// socket comes back with TCP_NODELAY set, since the protocol waits on every short packet.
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
