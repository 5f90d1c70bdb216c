#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/net_socket.h"

namespace corvid {

namespace {

using Clock = std::chrono::steady_clock;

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

struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first != nullptr) {
            ::freeaddrinfo(first);
        }
    }
};

bool resolve(const std::string& host, std::uint16_t port, bool passive, AddressList& list,
             NetError& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const std::string service = std::to_string(port);
    const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.first);
    if (failed != 0) {
        error = {NetError::Kind::NoSuchHost,
                 failed == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(failed)};
        return false;
    }
    return true;
}

void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int pollOne(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
    } while (n < 0 && errno == EINTR);
    return n > 0 ? p.revents : 0;
}

std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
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
        ::close(static_cast<int>(handle));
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
    for (const addrinfo* at = list.first; at != nullptr; at = at->ai_next) {
        NetSocket socket(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                  at->ai_protocol));
        if (!socket.valid()) {
            error = errorOf(errno);
            continue;
        }
        const int fd = static_cast<int>(socket.native());
        if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                error = errorOf(errno);
                continue;
            }
            if (pollOne(fd, POLLOUT, left(deadline)) == 0) {
                error = errorOf(ETIMEDOUT);
                continue;
            }
            int failure = 0;
            socklen_t size = sizeof failure;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
            if (failure != 0) {
                error = errorOf(failure);
                continue;
            }
        }
        noDelay(fd);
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
    for (const addrinfo* at = list.first; at != nullptr; at = at->ai_next) {
        NetSocket socket(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                  at->ai_protocol));
        if (!socket.valid()) {
            error = errorOf(errno);
            continue;
        }
        const int fd = static_cast<int>(socket.native());
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
            error = errorOf(errno);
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
    socklen_t size = sizeof from;
    int fd = -1;
    do {
        fd = ::accept4(static_cast<int>(listener.native()), reinterpret_cast<sockaddr*>(&from),
                       &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return {};
    }
    noDelay(fd);
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&from), size, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        const bool v6 = std::strchr(host, ':') != nullptr;
        peer = (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + service;
    } else {
        peer = "an unknown address";
    }
    return NetSocket(fd);
}

Received receiveSome(NetSocket& socket, std::span<std::uint8_t> buf) {
    if (!socket.valid() || buf.empty()) {
        return {};
    }
    ssize_t n = -1;
    do {
        n = ::recv(static_cast<int>(socket.native()), buf.data(), buf.size(), 0);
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

bool sendAll(NetSocket& socket, std::span<const std::uint8_t> data, std::chrono::milliseconds bound,
             std::string& error) {
    const auto deadline = Clock::now() + bound;
    std::size_t done = 0;
    while (done < data.size()) {
        if (!socket.valid()) {
            error = "not connected";
            return false;
        }
        const int fd = static_cast<int>(socket.native());
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (pollOne(fd, POLLOUT, left(deadline)) == 0) {
                error = "the connection takes no more data (sending timed out)";
                return false;
            }
            continue;
        }
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool waitReadable(const NetSocket& first, const NetSocket& second,
                  std::chrono::milliseconds timeout) {
    pollfd p[2] = {};
    nfds_t count = 0;
    for (const NetSocket* socket : {&first, &second}) {
        if (socket->valid()) {
            p[count++] = {static_cast<int>(socket->native()), POLLIN, 0};
        }
    }
    if (count == 0) {
        return false;
    }
    int n = 0;
    do {
        n = ::poll(p, count, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

}  // namespace corvid
