#pragma once

// A plain HTTP/1.1 client on loopback sockets, for tests that talk to a real server's control
// page byte by byte: what is sent and when is the test's to choose. POSIX only.
#include <chrono>
#include <cstdint>
#include <string>

namespace corvid::testing {

// A loopback port that was free a moment ago: bound with port 0, read back, closed.
std::uint16_t freeLoopbackPort();

struct HttpAnswer {
    int status = 0;
    // The head as received, and the body as far as its Content-Length.
    std::string head;
    std::string body;
};

// One request on its own connection to 127.0.0.1:port; status 0 when nothing came back.
// `extraHead` is added to the head as given (lines ending in "\r\n").
HttpAnswer request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body = {}, const std::string& extraHead = {});

// A connection to 127.0.0.1:port, closed with the object; fd is -1 when it could not be made.
struct HttpConnection {
    explicit HttpConnection(std::uint16_t port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool send(const std::string& bytes) const;
    // What arrives until `text` is in it, the peer closes, or `within` passes.
    std::string receiveUntil(const std::string& text, std::chrono::milliseconds within) const;

    int fd = -1;
};

// The head of an upload of `length` bytes to /api/images/NAME, with `extra` head lines.
std::string uploadHead(const std::string& name, std::uint64_t length,
                       const std::string& extra = {});

}  // namespace corvid::testing
