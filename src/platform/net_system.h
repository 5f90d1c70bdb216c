#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/socket_handle.h"

// The system calls beneath the sockets, one implementation file per platform (POSIX sockets,
// Winsock); the logic over them is net_socket.cpp's. Every failure carries the system's text.
namespace corvid::net_system {

// How far a call got.
enum class Step : std::uint8_t { Done, Pending, Failed };

// The addresses HOST:PORT resolves to; `passive` for a socket that listens.
bool resolve(const std::string& host, std::uint16_t port, bool passive,
             std::vector<SocketAddress>& into, NetError& error);

// The addresses of the system's resolver list (addrinfo, or Windows' addrinfoW) as ours.
template <typename AddressInfo>
void keepAddresses(const AddressInfo* first, std::vector<SocketAddress>& into) {
    for (const AddressInfo* at = first; at != nullptr; at = at->ai_next) {
        SocketAddress address;
        if (at->ai_addrlen <= address.bytes.size()) {
            std::memcpy(address.bytes.data(), at->ai_addr, at->ai_addrlen);
            address.size = static_cast<std::uint32_t>(at->ai_addrlen);
            into.push_back(address);
        }
    }
}

// A non-blocking stream socket for the address's family, not inherited by child processes.
NetSocket openStream(const SocketAddress& address, NetError& error);

// Begins connecting: Pending while the system goes on with it.
Step beginConnect(const NetSocket& socket, const SocketAddress& address, NetError& error);
// Waits at most `wait` for a connect begun to end.
Step connectEnded(const NetSocket& socket, std::chrono::milliseconds wait, NetError& error);
// The error a connect that took too long is given.
NetError timedOut();

// Binds and listens, with the platform's rule for taking over a port.
bool bindListening(const NetSocket& socket, const SocketAddress& address, NetError& error);
// A connection waiting, non-blocking, and where it comes from; invalid when none waits.
NetSocket acceptOne(const NetSocket& listener, SocketAddress& from);
// The address as numbers: "127.0.0.1" or "::1", and the port.
bool numericName(const SocketAddress& address, std::string& host, std::string& port);

void setNoDelay(const NetSocket& socket);

// One send: the bytes taken, or Pending when there is no room now.
struct Sent {
    Step step = Step::Done;
    std::size_t bytes = 0;
    std::string error;
};
Sent sendSome(const NetSocket& socket, std::span<const std::uint8_t> data);

// Waits until one of the valid sockets can be read (or written, with `writable`), or the time
// is up; true when one can.
bool waitFor(std::span<const NetSocket* const> sockets, bool writable,
             std::chrono::milliseconds timeout);

}  // namespace corvid::net_system
