// The system calls beneath the sockets, through POSIX sockets.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/net_socket.h"
#include "platform/net_system.h"

namespace corvid {

namespace {

// Maps an `errno` value to the few kinds callers tell apart; a network that is down counts as
// unreachable.
NetError::Kind kindOf(int error) {
    switch (error) {
        case ECONNREFUSED:
            return NetError::Kind::Refused;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
            return NetError::Kind::Unreachable;
        case ETIMEDOUT:
            return NetError::Kind::TimedOut;
        case EADDRINUSE:
            return NetError::Kind::InUse;
        default:
            return NetError::Kind::Other;
    }
}

NetError errorOf(int error) {
    return {kindOf(error), std::strerror(error)};
}

// The socket keeps its descriptor as a native handle; POSIX calls need it as an `int`.
int fdOf(const NetSocket& socket) {
    return static_cast<int>(socket.native());
}

// `SocketAddress` holds the raw bytes of a `sockaddr` of any family. Read as a `sockaddr`, they
// give the family and the address for the calls below.
const sockaddr* addressOf(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes.data());
}

// `poll` takes an `int` of milliseconds. A negative timeout becomes 0, so `poll` returns at once
// instead of waiting without end. Large values stop at 2^30 ms, about 12.4 days.
int pollMs(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30));
}

}  // namespace

// After closing, the handle becomes `kNone`, so a second call does nothing.
void NetSocket::close() {
    if (handle != kNone) {
        ::close(static_cast<int>(handle));
        handle = kNone;
    }
}

// Returns an empty `Received` for an invalid socket, an empty buffer, or a non-blocking socket
// with nothing to read yet (`EAGAIN`). A `recv` result of 0 means the peer closed the connection.
Received receiveSome(NetSocket& socket, std::span<std::uint8_t> buf) {
    if (!socket.valid() || buf.empty()) {
        return {};
    }
    ssize_t n = -1;
    do {
        n = ::recv(fdOf(socket), buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        return {Received::Kind::Data, static_cast<std::size_t>(n), {}};
    }
    if (n == 0) {
        return {Received::Kind::Closed, 0, {}};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return {};
    }
    return {Received::Kind::Failed, 0, std::strerror(errno)};
}

namespace net_system {

// `AF_UNSPEC` asks for both IPv4 and IPv6 addresses. `AI_NUMERICSERV` takes the port as digits,
// with no service lookup. `EAI_SYSTEM` means the real error is in `errno`. Every failure is
// reported as `NoSuchHost`, with the text explaining why.
bool resolve(const std::string& host, std::uint16_t port, bool passive,
             std::vector<SocketAddress>& into, NetError& error) {
    into.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const std::string service = std::to_string(port);
    addrinfo* first = nullptr;
    const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &first);
    if (failed != 0) {
        error = {NetError::Kind::NoSuchHost,
                 failed == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(failed)};
        return false;
    }
    keepAddresses(first, into);
    ::freeaddrinfo(first);
    return true;
}

// The socket is non-blocking, so `connect` returns at once and the result comes through
// `beginConnect` and `connectEnded`.
NetSocket openStream(const SocketAddress& address, NetError& error) {
    NetSocket socket(
        ::socket(addressOf(address)->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        error = errorOf(errno);
    }
    return socket;
}

// `EINPROGRESS` means the connection continues in the background. After `EINTR` the attempt also
// goes on, so both are `Pending`, to be finished with `connectEnded`.
Step beginConnect(const NetSocket& socket, const SocketAddress& address, NetError& error) {
    if (::connect(fdOf(socket), addressOf(address), address.size) == 0) {
        return Step::Done;
    }
    if (errno == EINPROGRESS || errno == EINTR) {
        return Step::Pending;
    }
    error = errorOf(errno);
    return Step::Failed;
}

// The socket becomes writable once the connection attempt ends, whether it succeeded or failed.
// `SO_ERROR` then tells which: 0 means connected.
Step connectEnded(const NetSocket& socket, std::chrono::milliseconds wait, NetError& error) {
    const std::array<const NetSocket*, 1> one{&socket};
    if (!waitFor(one, true, wait)) {
        return Step::Pending;
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(fdOf(socket), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        error = errorOf(failure);
        return Step::Failed;
    }
    return Step::Done;
}

// A timeout decided by the caller, given the same form as a system timeout.
NetError timedOut() {
    return errorOf(ETIMEDOUT);
}

// Sets a backlog of 4 pending connections. The `SO_REUSEADDR` result is ignored; a later bind
// failure is still reported.
bool bindListening(const NetSocket& socket, const SocketAddress& address, NetError& error) {
    const int fd = fdOf(socket);
    // A port left in TIME_WAIT by the last run may be taken again at once.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, addressOf(address), address.size) != 0 || ::listen(fd, 4) != 0) {
        error = errorOf(errno);
        return false;
    }
    return true;
}

// `from.size` starts as the buffer's capacity and becomes the address's real length. With nothing
// pending on the non-blocking listener, or on error, it is 0 and the socket is `kNone`. The
// accepted socket is non-blocking too.
NetSocket acceptOne(const NetSocket& listener, SocketAddress& from) {
    socklen_t size = from.bytes.size();
    int fd = -1;
    do {
        fd = ::accept4(fdOf(listener), reinterpret_cast<sockaddr*>(from.bytes.data()), &size,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    from.size = fd < 0 ? 0 : static_cast<std::uint32_t>(size);
    return NetSocket(fd < 0 ? NetSocket::kNone : fd);
}

bool numericName(const SocketAddress& address, std::string& host, std::string& port) {
    std::array<char, NI_MAXHOST> hostText{};
    std::array<char, NI_MAXSERV> portText{};
    if (::getnameinfo(addressOf(address), address.size, hostText.data(), hostText.size(),
                      portText.data(), portText.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    host = hostText.data();
    port = portText.data();
    return true;
}

// Disables Nagle's algorithm, so small writes go out at once instead of waiting to be combined.
// The result is ignored.
void setNoDelay(const NetSocket& socket) {
    const int on = 1;
    ::setsockopt(fdOf(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// `MSG_NOSIGNAL` turns a write to a closed peer into an `EPIPE` error instead of a `SIGPIPE`
// signal. `Done` may carry fewer bytes than `data` holds; a full send buffer gives `Pending` with
// 0 bytes.
Sent sendSome(const NetSocket& socket, std::span<const std::uint8_t> data) {
    ssize_t n = -1;
    do {
        n = ::send(fdOf(socket), data.data(), data.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        return {Step::Done, static_cast<std::size_t>(n), {}};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return {Step::Pending, 0, {}};
    }
    return {Step::Failed, 0, std::strerror(errno)};
}

// Watches at most two sockets; invalid ones and any beyond two are ignored. Returns true when any
// socket is ready, and false on timeout, on error, or when none is valid.
bool waitFor(std::span<const NetSocket* const> sockets, bool writable,
             std::chrono::milliseconds timeout) {
    std::array<pollfd, 2> watched{};
    nfds_t count = 0;
    for (const NetSocket* socket : sockets) {
        if (socket->valid() && count < watched.size()) {
            watched[count++] = {fdOf(*socket), static_cast<short>(writable ? POLLOUT : POLLIN), 0};
        }
    }
    if (count == 0) {
        return false;
    }
    int n = 0;
    do {
        n = ::poll(watched.data(), count, pollMs(timeout));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

}  // namespace net_system

}  // namespace corvid
