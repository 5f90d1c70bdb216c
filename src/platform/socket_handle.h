#pragma once

// The socket, its addresses and its errors as both the sockets' logic and the system calls
// beneath it take them.

#include <array>
#include <cstdint>
#include <string>

namespace corvid {

// A TCP socket, closed when it goes. Non-blocking: every wait is one of net_socket.h's calls,
// with its own bound. The logic is written once (net_socket.cpp); the system calls beneath it
// are one file per platform (net_system.h: POSIX sockets, Winsock), and close() is theirs.
class NetSocket {
  public:
    // The platform's handle: a descriptor, or a SOCKET as an integer.
    using Handle = std::intptr_t;
    static constexpr Handle kNone = -1;

    NetSocket() = default;
    explicit NetSocket(Handle handle) : handle(handle) {}
    ~NetSocket() { close(); }
    NetSocket(NetSocket&& other) noexcept : handle(other.handle) { other.handle = kNone; }
    NetSocket& operator=(NetSocket&& other) noexcept {
        if (this != &other) {
            close();
            handle = other.handle;
            other.handle = kNone;
        }
        return *this;
    }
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

// One address a name resolved to, as the system's own socket address.
struct SocketAddress {
    std::array<std::uint8_t, 128> bytes{};
    std::uint32_t size = 0;
};

}  // namespace corvid
