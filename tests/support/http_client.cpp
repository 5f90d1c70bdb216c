/*
 * Drives HTTP from the test's side over IPv4 loopback sockets. request opens an HttpConnection and
 * sends one whole request with Connection: close. It then reads until the head is in and the body
 * has reached its Content-Length, or until the peer stops sending. HttpConnection on its own lets
 * a test send raw bytes and wait for text with a deadline, while freeLoopbackPort and uploadHead
 * only build inputs for these.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace corvid::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Binding port 0 lets the kernel choose a free port, which getsockname reads back; the socket is
// closed before returning, so another process may take the port first. Any failure gives 0.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

HttpAnswer request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body, const std::string& extraHead) {
    HttpAnswer answer;
    // A failed connect leaves the answer at status 0, with an empty head and body.
    const HttpConnection connection(port);
    if (connection.fd < 0) {
        return answer;
    }
    // Each recv waits at most ten seconds, so a silent server ends the loop through a failed recv
    // instead of hanging the test.
    timeval within{10, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &within, sizeof within);
    // Content-Length is always sent, as 0 for an empty body, and extraHead goes just before the
    // blank line that ends the head.
    const std::string text = method + " " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n" + extraHead + "\r\n" + body;
    connection.send(text);
    // The server may keep the connection open: the head's Content-Length says when to stop.
    std::string reply;
    std::size_t bodyAt = std::string::npos;
    std::size_t bodyLength = 0;
    char buffer[4096];
    // Reads until the head's end is found and then until bodyAt + bodyLength bytes are in; with no
    // Content-Length header, bodyLength stays 0 and reading stops right after the head. End of
    // stream, an error or the timeout also stop it.
    while (bodyAt == std::string::npos || reply.size() < bodyAt + bodyLength) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
        if (const std::size_t end = reply.find("\r\n\r\n");
            bodyAt == std::string::npos && end != std::string::npos) {
            // Example: a 34-byte head found at 34 puts the body at 38, and with a Content-Length
            // of 5 the loop stops once reply holds 43 bytes.
            bodyAt = end + 4;
            answer.head = reply.substr(0, end);
            std::string head = answer.head;
            // Header names are matched case-insensitively on a lowered copy; 15 is the length of
            // "content-length:", and stoul skips the spaces after it.
            std::transform(head.begin(), head.end(), head.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (const std::size_t at = head.find("content-length:"); at != std::string::npos) {
                bodyLength = std::stoul(head.substr(at + 15));
            }
        }
    }
    // The status is the three digits after "HTTP/1.1 "; a reply in any other version keeps status
    // 0.
    if (reply.size() > 12 && reply.starts_with("HTTP/1.1 ")) {
        answer.status = std::stoi(reply.substr(9, 3));
    }
    if (bodyAt != std::string::npos) {
        // Any bytes past the Content-Length that arrived in the last recv stay in the body.
        answer.body = reply.substr(bodyAt);
    }
    return answer;
}

HttpConnection::HttpConnection(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    // When connect fails, the socket is closed and fd is set to -1, which the destructor takes as
    // nothing open.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
}

HttpConnection::~HttpConnection() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool HttpConnection::send(const std::string& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial send
    // counts as failure and is not retried.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string HttpConnection::receiveUntil(const std::string& text,
                                         std::chrono::milliseconds within) const {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + within;
    // Searches everything received so far, so text split across two recvs is still found; the
    // result may hold bytes that came after it.
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // Each poll gets only the time left, so the whole wait stays within `within`; a timeout or
        // a poll error ends it.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

std::string uploadHead(const std::string& name, std::uint64_t length, const std::string& extra) {
    // Only the head is built, with no Content-Type or Connection line, and the body is left for
    // the caller to send.
    return "PUT /api/images/" + name +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           extra + "\r\n";
}

}  // namespace corvid::testing
