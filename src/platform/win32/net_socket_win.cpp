// The system calls beneath the sockets, through Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/net_socket.h"
#include "platform/net_system.h"
#include "platform/win32/win32_text.h"

namespace corvid {

namespace {

// Winsock is started once for the program's whole life.
struct WinsockStarted {
    // Asks for Winsock version 2.2; ok stays false when WSAStartup fails, and then the destructor
    // calls nothing.
    WinsockStarted() {
        WSADATA data{};
        ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockStarted() {
        if (ok) {
            ::WSACleanup();
        }
    }
    bool ok = false;
};

// The function-local static starts Winsock on the first call, once even across threads. Later
// calls only read ok, and the cleanup runs at program exit.
bool winsock() {
    static const WinsockStarted started;
    return started.ok;
}

SOCKET socketOf(const NetSocket& socket) {
    return static_cast<SOCKET>(socket.native());
}

// The address's byte buffer is read as a sockaddr; its family decides IPv4 or IPv6, and
// address.size says how many bytes count.
const sockaddr* addressOf(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes.data());
}

// Sorts a Winsock error into the few kinds the callers tell apart; any code not listed, such as
// WSAECONNRESET, becomes Other.
NetError::Kind kindOf(int error) {
    switch (error) {
        case WSAECONNREFUSED:
            return NetError::Kind::Refused;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAENETDOWN:
            return NetError::Kind::Unreachable;
        case WSAETIMEDOUT:
            return NetError::Kind::TimedOut;
        case WSAEADDRINUSE:
            return NetError::Kind::InUse;
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA:
            return NetError::Kind::NoSuchHost;
        default:
            return NetError::Kind::Other;
    }
}

NetError errorOf(int error) {
    return {kindOf(error), systemErrorText(static_cast<DWORD>(error))};
}

bool nonBlocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

// Winsock takes at most an int's worth in one call.
int chunk(std::size_t bytes) {
    // Caps one call at 1 << 20 bytes: a 3,000,000-byte buffer goes through as 1,048,576 bytes, and
    // the return value says how much moved.
    return static_cast<int>(std::min<std::size_t>(bytes, 1 << 20));
}

}  // namespace

void NetSocket::close() {
    if (handle != kNone) {
        ::closesocket(static_cast<SOCKET>(handle));
        handle = kNone;
    }
}

// An invalid socket, an empty buffer and a read that would block all give the default Received,
// since nothing was read.
Received receiveSome(NetSocket& socket, std::span<std::uint8_t> buf) {
    if (!socket.valid() || buf.empty()) {
        return {};
    }
    const int n =
        ::recv(socketOf(socket), reinterpret_cast<char*>(buf.data()), chunk(buf.size()), 0);
    if (n > 0) {
        return {Received::Kind::Data, static_cast<std::size_t>(n), {}};
    }
    if (n == 0) {
        return {Received::Kind::Closed, 0, {}};
    }
    const int failed = ::WSAGetLastError();
    if (failed == WSAEWOULDBLOCK) {
        return {};
    }
    return {Received::Kind::Failed, 0, systemErrorText(static_cast<DWORD>(failed))};
}

namespace net_system {

bool resolve(const std::string& host, std::uint16_t port, bool passive,
             std::vector<SocketAddress>& into, NetError& error) {
    into.clear();
    if (!winsock()) {
        error = {NetError::Kind::Other, "Windows Sockets cannot be started"};
        return false;
    }
    addrinfoW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_NUMERICSERV matches the service string, which is only the port's digits (port 8080 gives
    // L"8080"); AI_PASSIVE asks for addresses suited to binding a listener.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const std::wstring service = std::to_wstring(port);
    addrinfoW* first = nullptr;
    const int failed = ::GetAddrInfoW(toUtf16(host).c_str(), service.c_str(), &hints, &first);
    if (failed != 0) {
        error = {NetError::Kind::NoSuchHost, systemErrorText(static_cast<DWORD>(failed))};
        return false;
    }
    keepAddresses(first, into);
    ::FreeAddrInfoW(first);
    return true;
}

NetSocket openStream(const SocketAddress& address, NetError& error) {
    // The family comes from the address itself; WSA_FLAG_NO_HANDLE_INHERIT keeps child processes
    // from inheriting the socket.
    const SOCKET made = ::WSASocketW(addressOf(address)->sa_family, SOCK_STREAM, IPPROTO_TCP,
                                     nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) {
        error = errorOf(::WSAGetLastError());
        return {};
    }
    NetSocket socket(static_cast<NetSocket::Handle>(made));
    if (!nonBlocking(made)) {
        error = errorOf(::WSAGetLastError());
        return {};
    }
    return socket;
}

// Expects a non-blocking socket from openStream: WSAEWOULDBLOCK then means the connection is under
// way, and connectEnded reports how it ends.
Step beginConnect(const NetSocket& socket, const SocketAddress& address, NetError& error) {
    if (::connect(socketOf(socket), addressOf(address), static_cast<int>(address.size)) == 0) {
        return Step::Done;
    }
    const int failed = ::WSAGetLastError();
    if (failed == WSAEWOULDBLOCK) {
        return Step::Pending;
    }
    error = errorOf(failed);
    return Step::Failed;
}

// A finished connect makes the socket writable or puts it in the failed set; either way, SO_ERROR
// then decides between Done and Failed.
Step connectEnded(const NetSocket& socket, std::chrono::milliseconds wait, NetError& error) {
    // select, not WSAPoll: older Windows never reports a refused connection to a poll.
    const SOCKET s = socketOf(socket);
    fd_set writable;
    fd_set failedSet;
    FD_ZERO(&writable);
    FD_ZERO(&failedSet);
    FD_SET(s, &writable);
    FD_SET(s, &failedSet);
    // A negative wait counts as zero, a check without waiting; 1500 ms becomes a limit of 1 s and
    // 500,000 µs.
    const std::int64_t ms = std::max<std::int64_t>(0, wait.count());
    timeval limit{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
    // Winsock's select ignores its first argument; a result of 0 (time up) or less keeps the
    // connect Pending.
    if (::select(0, nullptr, &writable, &failedSet, &limit) <= 0) {
        return Step::Pending;
    }
    int failure = 0;
    int size = sizeof failure;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
    if (failure != 0) {
        error = errorOf(failure);
        return Step::Failed;
    }
    return Step::Done;
}

NetError timedOut() {
    return errorOf(WSAETIMEDOUT);
}

bool bindListening(const NetSocket& socket, const SocketAddress& address, NetError& error) {
    const SOCKET s = socketOf(socket);
    // Another program may not take the port over while it is ours.
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // Asks for a backlog of 4 waiting connections; if bind fails, listen is skipped, and either
    // failure reports the last Winsock error.
    if (::bind(s, addressOf(address), static_cast<int>(address.size)) != 0 || ::listen(s, 4) != 0) {
        error = errorOf(::WSAGetLastError());
        return false;
    }
    return true;
}

NetSocket acceptOne(const NetSocket& listener, SocketAddress& from) {
    int size = static_cast<int>(from.bytes.size());
    const SOCKET taken =
        ::accept(socketOf(listener), reinterpret_cast<sockaddr*>(from.bytes.data()), &size);
    if (taken == INVALID_SOCKET) {
        // A listener with nothing waiting also fails here, so from.size 0 with an invalid
        // NetSocket covers both cases.
        from.size = 0;
        return {};
    }
    from.size = static_cast<std::uint32_t>(size);
    // An accepted socket inherits the listener's event selection; it is chosen again for it.
    ::WSAEventSelect(taken, nullptr, 0);
    nonBlocking(taken);
    return NetSocket(static_cast<NetSocket::Handle>(taken));
}

bool numericName(const SocketAddress& address, std::string& host, std::string& port) {
    std::array<wchar_t, NI_MAXHOST> hostText{};
    std::array<wchar_t, NI_MAXSERV> portText{};
    if (::GetNameInfoW(addressOf(address), static_cast<socklen_t>(address.size), hostText.data(),
                       static_cast<DWORD>(hostText.size()), portText.data(),
                       static_cast<DWORD>(portText.size()), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    host = toUtf8(hostText.data());
    port = toUtf8(portText.data());
    return true;
}

// TCP_NODELAY turns off Nagle's algorithm, so small writes go out at once instead of being held to
// join later ones.
void setNoDelay(const NetSocket& socket) {
    const BOOL on = TRUE;
    ::setsockopt(socketOf(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

Sent sendSome(const NetSocket& socket, std::span<const std::uint8_t> data) {
    const int n =
        ::send(socketOf(socket), reinterpret_cast<const char*>(data.data()), chunk(data.size()), 0);
    // A send may take fewer bytes than offered; the count in Sent tells the caller where to go on
    // from.
    if (n >= 0) {
        return {Step::Done, static_cast<std::size_t>(n), {}};
    }
    const int failed = ::WSAGetLastError();
    if (failed == WSAEWOULDBLOCK) {
        return {Step::Pending, 0, {}};
    }
    return {Step::Failed, 0, systemErrorText(static_cast<DWORD>(failed))};
}

// Watches at most two sockets, all for reading or all for writing; invalid ones and any past the
// second are skipped.
bool waitFor(std::span<const NetSocket* const> sockets, bool writable,
             std::chrono::milliseconds timeout) {
    std::array<WSAPOLLFD, 2> watched{};
    ULONG count = 0;
    for (const NetSocket* socket : sockets) {
        if (socket->valid() && count < watched.size()) {
            watched[count++] = {socketOf(*socket),
                                static_cast<SHORT>(writable ? POLLWRNORM : POLLRDNORM), 0};
        }
    }
    if (count == 0) {
        return false;
    }
    // The timeout is held to between 0 and 1 << 30 ms; a WSAPoll result above 0 means a socket is
    // ready, while time up or an error gives false.
    const INT ms = static_cast<INT>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30));
    return ::WSAPoll(watched.data(), count, ms) > 0;
}

}  // namespace net_system

}  // namespace corvid
