// The TCP sockets through Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <algorithm>

#include "platform/net_socket.h"
#include "platform/win32/win32_text.h"

namespace corvid {

namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the program's whole life.
struct WinsockStarted {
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

bool winsock() {
    static const WinsockStarted started;
    return started.ok;
}

SOCKET socketOf(const NetSocket& socket) {
    return static_cast<SOCKET>(socket.native());
}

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

struct AddressList {
    addrinfoW* first = nullptr;
    ~AddressList() {
        if (first != nullptr) {
            ::FreeAddrInfoW(first);
        }
    }
};

bool resolve(const std::string& host, std::uint16_t port, bool passive, AddressList& list,
             NetError& error) {
    if (!winsock()) {
        error = {NetError::Kind::Other, "Windows Sockets cannot be started"};
        return false;
    }
    addrinfoW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const std::wstring service = std::to_wstring(port);
    const int failed = ::GetAddrInfoW(toUtf16(host).c_str(), service.c_str(), &hints, &list.first);
    if (failed != 0) {
        error = {NetError::Kind::NoSuchHost, systemErrorText(static_cast<DWORD>(failed))};
        return false;
    }
    return true;
}

bool nonBlocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

void noDelay(SOCKET socket) {
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

int pollOne(SOCKET socket, SHORT events, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{socket, events, 0};
    const int n = ::WSAPoll(&p, 1, static_cast<INT>(std::max<std::int64_t>(0, timeout.count())));
    return n > 0 ? p.revents : 0;
}

std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

NetSocket openSocket(const addrinfoW* at, NetError& error) {
    const SOCKET made = ::WSASocketW(at->ai_family, at->ai_socktype, at->ai_protocol, nullptr, 0,
                                     WSA_FLAG_NO_HANDLE_INHERIT);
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

}  // namespace

NetSocket& NetSocket::operator=(NetSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle = other.handle;
        other.handle = kNone;
    }
    return *this;
}

void NetSocket::close() {
    if (handle != kNone) {
        ::closesocket(static_cast<SOCKET>(handle));
        handle = kNone;
    }
}

NetSocket connectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                     NetError& error) {
    const auto deadline = Clock::now() + timeout;
    AddressList list;
    if (!resolve(host, port, false, list, error)) {
        return {};
    }
    error = {NetError::Kind::Other, "no address to connect to"};
    for (const addrinfoW* at = list.first; at != nullptr; at = at->ai_next) {
        NetSocket socket = openSocket(at, error);
        if (!socket.valid()) {
            continue;
        }
        const SOCKET s = socketOf(socket);
        if (::connect(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) {
            const int failed = ::WSAGetLastError();
            if (failed != WSAEWOULDBLOCK) {
                error = errorOf(failed);
                continue;
            }
            // select, not WSAPoll: older Windows never reports a refused connection to a poll.
            fd_set writable;
            fd_set failedSet;
            FD_ZERO(&writable);
            FD_ZERO(&failedSet);
            FD_SET(s, &writable);
            FD_SET(s, &failedSet);
            const auto wait = left(deadline);
            timeval limit{static_cast<long>(wait.count() / 1000),
                          static_cast<long>(wait.count() % 1000 * 1000)};
            if (::select(0, nullptr, &writable, &failedSet, &limit) <= 0) {
                error = errorOf(WSAETIMEDOUT);
                continue;
            }
            int failure = 0;
            int size = sizeof failure;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
            if (failure != 0) {
                error = errorOf(failure);
                continue;
            }
        }
        noDelay(s);
        error = {};
        return socket;
    }
    return {};
}

NetSocket listenTcp(const std::string& address, std::uint16_t port, NetError& error) {
    AddressList list;
    if (!resolve(address, port, true, list, error)) {
        return {};
    }
    error = {NetError::Kind::Other, "no address to listen on"};
    for (const addrinfoW* at = list.first; at != nullptr; at = at->ai_next) {
        NetSocket socket = openSocket(at, error);
        if (!socket.valid()) {
            continue;
        }
        const SOCKET s = socketOf(socket);
        // Another program may not take the port over while it is ours.
        const BOOL on = TRUE;
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on);
        if (::bind(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0 || ::listen(s, 4) != 0) {
            error = errorOf(::WSAGetLastError());
            continue;
        }
        error = {};
        return socket;
    }
    return {};
}

NetSocket acceptWaiting(NetSocket& listener, std::string& peer) {
    if (!listener.valid()) {
        return {};
    }
    sockaddr_storage from{};
    int size = sizeof from;
    const SOCKET taken = ::accept(socketOf(listener), reinterpret_cast<sockaddr*>(&from), &size);
    if (taken == INVALID_SOCKET) {
        return {};
    }
    NetSocket socket(static_cast<NetSocket::Handle>(taken));
    // An accepted socket inherits the listener's event selection; it is chosen again for it.
    ::WSAEventSelect(taken, nullptr, 0);
    nonBlocking(taken);
    noDelay(taken);
    wchar_t host[NI_MAXHOST] = {};
    wchar_t service[NI_MAXSERV] = {};
    if (::GetNameInfoW(reinterpret_cast<sockaddr*>(&from), size, host, NI_MAXHOST, service,
                       NI_MAXSERV, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        const std::string text = toUtf8(host);
        const bool v6 = text.find(':') != std::string::npos;
        peer = (v6 ? "[" + text + "]" : text) + ":" + toUtf8(service);
    } else {
        peer = "an unknown address";
    }
    return socket;
}

Received receiveSome(NetSocket& socket, std::span<std::uint8_t> buf) {
    if (!socket.valid() || buf.empty()) {
        return {};
    }
    const int n = ::recv(socketOf(socket), reinterpret_cast<char*>(buf.data()),
                         static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 20)), 0);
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

bool sendAll(NetSocket& socket, std::span<const std::uint8_t> data, std::chrono::milliseconds bound,
             std::string& error) {
    const auto deadline = Clock::now() + bound;
    std::size_t done = 0;
    while (done < data.size()) {
        if (!socket.valid()) {
            error = "not connected";
            return false;
        }
        const SOCKET s = socketOf(socket);
        const int n =
            ::send(s, reinterpret_cast<const char*>(data.data() + done),
                   static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int failed = ::WSAGetLastError();
        if (failed == WSAEWOULDBLOCK) {
            if (pollOne(s, POLLWRNORM, left(deadline)) == 0) {
                error = "the connection takes no more data (sending timed out)";
                return false;
            }
            continue;
        }
        error = systemErrorText(static_cast<DWORD>(failed));
        return false;
    }
    return true;
}

bool waitReadable(const NetSocket& first, const NetSocket& second,
                  std::chrono::milliseconds timeout) {
    WSAPOLLFD p[2] = {};
    ULONG count = 0;
    for (const NetSocket* socket : {&first, &second}) {
        if (socket->valid()) {
            p[count++] = {socketOf(*socket), POLLRDNORM, 0};
        }
    }
    if (count == 0) {
        return false;
    }
    return ::WSAPoll(p, count, static_cast<INT>(std::max<std::int64_t>(0, timeout.count()))) > 0;
}

}  // namespace corvid
