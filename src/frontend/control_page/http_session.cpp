/*
 * Serves one client connection as HTTP/1.1, one request at a time, kept alive by the shared
 * pointers its own callbacks hold. Each request goes head first: the head is parsed and judged, a
 * 100 Continue is sent only once it passes, then the body is read into a small string or, for an
 * upload, into a hidden file. Drive routes and the upload's mount check run on the session's
 * thread through shared->dispatch and come back by a post to the connection's executor; the rest
 * are answered here. After each answer the connection reads the next head, closes, or after a
 * refusal drains briefly; a live view takes the socket away.
 */
#include "frontend/control_page/http_session.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "frontend/control_page/api_replies.h"
#include "frontend/control_page/drive_api.h"
#include "frontend/control_page/event_stream.h"
#include "frontend/control_page/file_transfer.h"
#include "frontend/control_page/http_answers.h"
#include "frontend/control_page/page_html.h"
#include "frontend/control_page/page_shared.h"
#include "frontend/control_page/request_head.h"

namespace corvid::control {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One client connection, as HTTP.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared, ConnectionSlot slot);

    void start();

  private:
    void readHead();
    void onHead(boost::system::error_code error);
    void readBody();
    void readSmallBody();
    void bodyFailed(boost::system::error_code error);
    // Every route but the upload, once its (small) body is in.
    void handle(const std::string& body);
    void answerDrive(DriveWork work);
    // Does `work` on the session's thread and posts its answer back to the network's.
    static void answerOnSession(const std::weak_ptr<SessionSide>& side,
                                std::shared_ptr<HttpSession> self,
                                std::function<Reply(SessionSide&)>& work);

    void sendDownload();
    void beginUpload();
    void readUpload();
    void uploadFailed(boost::system::error_code error);
    void finishUpload();

    void startEvents();

    void sendPage();
    void refuse(const Refusal& refusal);
    void drain();
    void logAnswer(int status);
    void send(const Reply& reply);
    template <class Body>
    void write(std::shared_ptr<boost::beast::http::response<Body>> response);
    void close();

    boost::beast::tcp_stream stream;
    std::shared_ptr<Shared> shared;
    ConnectionSlot slot;
    boost::beast::flat_buffer buffer;
    // A fresh parser per request, since the previous one was moved into a body parser.
    std::optional<HeadParser> head;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> small;
    // Built from the shared member above, already set because members are initialised in
    // declaration order.
    Upload upload{shared};
    RouteMatch match;
    std::string target;
    std::string peer;
    std::string method;
    bool keepAlive = false;
    // Set by refuse: once the answer is written, sending is shut and the connection drains instead
    // of reading another head.
    bool draining = false;
};

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared, ConnectionSlot slot)
    : stream(std::move(socket)),
      shared(std::move(shared)),
      slot(std::move(slot)),
      buffer(kReadBufferBytes) {}

void HttpSession::start() {
    beast::error_code error;
    const auto remote = stream.socket().remote_endpoint(error);
    // Taken once, for every log line of this connection.
    peer = error ? std::string("unknown") : remote.address().to_string();
    readHead();
}

void HttpSession::readHead() {
    head.emplace();
    limitHead(*head);
    // Each read and write sets its own deadline; an idle client ends with a timeout error, which
    // onHead closes on quietly.
    stream.expires_after(kIdleTimeout);
    http::async_read_header(stream, buffer, *head,
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                                self->onHead(error);
                            });
}

void HttpSession::onHead(beast::error_code error) {
    if (error == http::error::header_limit) {
        return refuse(Refusal{431, "the request's header is too large"});
    }
    // The peer left, went idle or the read was cancelled: there is no one to answer, so the
    // connection just closes.
    if (error == http::error::end_of_stream || error == beast::error::timeout ||
        error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::error::operation_aborted) {
        return close();
    }
    if (error) {
        return refuse(Refusal{400, "malformed request: " + error.message()});
    }
    const auto& request = head->get();
    const RequestHead facts = requestHeadOf(*head);
    // Kept before any refusal, so the log line names what was asked.
    method = std::string(facts.method);
    target = std::string(facts.target);
    const HeadDecision decision = decideHead(facts, shared->token);
    if (decision.refusal) {
        return refuse(*decision.refusal);
    }
    match = decision.match;
    keepAlive = request.keep_alive();
    // Matched without regard to case; with no body to come there is nothing to continue, and the
    // body parser finishes at once.
    const bool continueFirst = beast::iequals(request[http::field::expect], "100-continue");
    if (continueFirst && facts.contentLength.value_or(0) > 0) {
        // Told only now, once the head has passed: a refused client sends no body.
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(kIdleTimeout);
        asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](beast::error_code e, std::size_t) {
                              if (e) {
                                  return self->close();
                              }
                              self->readBody();
                          });
        return;
    }
    readBody();
}

void HttpSession::readBody() {
    // An upload streams into a file; every other route reads a small body as a string, capped at
    // kJsonLimitBytes, by a parser that takes over the head parser.
    if (match.route == Route::UploadImage) {
        return beginUpload();
    }
    small.emplace(std::move(*head));
    small->body_limit(kJsonLimitBytes);
    readSmallBody();
}

void HttpSession::readSmallBody() {
    // The body may already be complete, as when it is empty or arrived in the buffer with the
    // head.
    if (small->is_done()) {
        return handle(small->get().body());
    }
    stream.expires_after(kIdleTimeout);
    http::async_read_some(stream, buffer, *small,
                          [self = shared_from_this()](beast::error_code e, std::size_t) {
                              if (e) {
                                  return self->bodyFailed(e);
                              }
                              self->readSmallBody();
                          });
}

void HttpSession::bodyFailed(beast::error_code error) {
    // The body's rest is unread, so this connection cannot carry another request; only an
    // oversized body is answered, other failures close.
    keepAlive = false;
    if (error == http::error::body_limit) {
        return refuse(Refusal{413,
                              "the request is too large (uploads up to 32 MiB, "
                              "JSON up to 16 KiB)"});
    }
    close();
}

void HttpSession::handle(const std::string& body) {
    // Drive routes are judged first; the rest are served here, and a matched route not handled
    // below answers 404.
    if (isDriveRoute(match.route)) {
        return answerDrive(driveRequest(match, body, shared));
    }
    switch (match.route) {
        case Route::Page:
            return sendPage();
        case Route::Events:
            return startEvents();
        case Route::ListImages:
            return send(listImages(*shared));
        case Route::CreateImage:
            return send(createImage(*shared, body));
        case Route::DownloadImage:
            return sendDownload();
        default:
            break;
    }
    send(errorReply(404, "no such page"));
}

// Runs the request's work on the session's thread and sends what it answers from here.
void HttpSession::answerDrive(DriveWork work) {
    if (work.now) {
        // A body refused on this thread is answered without a trip to the session.
        return send(*work.now);
    }
    // The session is held weakly so a queued task does not keep it alive; the connection is held
    // strongly until its answer is sent.
    std::weak_ptr<SessionSide> side = shared->session;
    auto self = shared_from_this();
    shared->dispatch([side, self, drive = work.whenDriveFree,
                      run = std::move(work.onSession)]() mutable {
        const auto owner = side.lock();
        if (!owner || !owner->alive) {
            return;
        }
        // With no drive named the work runs now; otherwise it waits on whenDriveFree for that
        // drive.
        if (!drive) {
            return answerOnSession(side, std::move(self), run);
        }
        owner->control.whenDriveFree(*drive, [side, self, run]() mutable {
            answerOnSession(side, std::move(self), run);
        });
    });
}

void HttpSession::answerOnSession(const std::weak_ptr<SessionSide>& side,
                                  std::shared_ptr<HttpSession> self,
                                  std::function<Reply(SessionSide&)>& work) {
    // The connection goes back to the network's thread with the answer: it must never end
    // here, on the session's.
    auto connection = std::move(self);
    const auto owner = side.lock();
    if (!owner || !owner->alive || !connection) {
        return;
    }
    // The work runs on the session's thread with the live owner; only the finished Reply crosses
    // back, posted to the connection's executor so send runs on the network's thread.
    Reply reply = work(*owner);
    const auto executor = connection->stream.get_executor();
    asio::post(executor, [connection = std::move(connection), reply = std::move(reply)]() {
        connection->send(reply);
    });
}

void HttpSession::sendDownload() {
    // A refused download goes out as an ordinary reply; a found one is written from its file body
    // and logged in write.
    Download found = download(*shared, match, keepAlive);
    if (found.refusal) {
        return send(refusalReply(*found.refusal));
    }
    write(std::move(found.response));
}

void HttpSession::beginUpload() {
    // begin takes over the head parser; a refusal here comes before any body is read, so it
    // drains.
    if (auto refusal = upload.begin(match, target, *head)) {
        return refuse(*refusal);
    }
    readUpload();
}

void HttpSession::readUpload() {
    if (upload.request().is_done()) {
        return finishUpload();
    }
    stream.expires_after(kIdleTimeout);
    http::async_read_some(stream, buffer, upload.request(),
                          [self = shared_from_this()](beast::error_code e, std::size_t) {
                              if (e) {
                                  return self->uploadFailed(e);
                              }
                              self->readUpload();
                          });
}

void HttpSession::uploadFailed(beast::error_code error) {
    // The hidden file is removed first, whatever the error; then an oversized body is answered
    // 413, a full disk or I/O failure with its own refusal, and anything else closes quietly.
    upload.abandon();
    if (error == http::error::body_limit) {
        return bodyFailed(error);
    }
    if (auto refusal = upload.failure(error)) {
        return refuse(*refusal);
    }
    close();
}

void HttpSession::finishUpload() {
    std::uint64_t bytes = 0;
    // A failed flush is answered normally, the body having been read in full.
    if (auto failed = upload.writeOut(bytes)) {
        return send(*failed);
    }
    // A drive keeps the file it opened, so replacing it under the drive would change
    // nothing the controller sees: ask the session first.
    const std::filesystem::path path = upload.destination();
    std::weak_ptr<SessionSide> side = shared->session;
    auto self = shared_from_this();
    // Only the mount check runs on the session's thread; place, which finishes or abandons the
    // file, runs back on the network's thread.
    shared->dispatch([side, self, path, bytes]() mutable {
        auto connection = std::move(self);
        const auto owner = side.lock();
        if (!owner || !owner->alive || !connection) {
            return;
        }
        const std::optional<std::int32_t> holding = driveHolding(*owner, path);
        const auto executor = connection->stream.get_executor();
        asio::post(executor, [connection = std::move(connection), holding, bytes] {
            connection->send(connection->upload.place(holding, bytes));
        });
    });
}

void HttpSession::startEvents() {
    // With every place taken the client gets 503 and the connection closes after it.
    if (!takeViewPlace(shared->hub)) {
        keepAlive = false;
        return send(errorReply(503, "too many live views are open (" +
                                        std::to_string(kMaxEventStreams) +
                                        "); close a page and this one reconnects"));
    }
    // Logged here since the view's head is sent by the stream, not by send; once the socket is
    // released this session has nothing left to serve and ends when its last handler returns.
    logAnswer(200);
    // The view takes the connection, with its place among the listener's.
    serveEvents(stream.release_socket(), shared, std::move(slot));
}

void HttpSession::sendPage() {
    Reply reply;
    // The page's bytes are copied into the reply; its policy is built from the hashes of its
    // script and style.
    reply.body.assign(reinterpret_cast<const char*>(kPageHtml), kPageHtmlSize);
    reply.contentType = "text/html; charset=utf-8";
    reply.securityPolicy = pageSecurityPolicy(kPageHtmlScriptSha256, kPageHtmlStyleSha256);
    send(reply);
}

// Answers a request refused before its body was read, and closes: what the client goes on
// sending is read and dropped for a moment, never kept, so that the answer reaches it
// rather than a reset.
void HttpSession::refuse(const Refusal& refusal) {
    keepAlive = false;
    draining = true;
    send(refusalReply(refusal));
}

void HttpSession::drain() {
    // Received bytes are thrown away each round; kDrainTime bounds the wait, and any error, the
    // timeout included, closes the stream.
    buffer.consume(buffer.size());
    stream.expires_after(kDrainTime);
    stream.async_read_some(buffer.prepare(kReadBufferBytes),
                           [self = shared_from_this()](beast::error_code e, std::size_t) {
                               if (e) {
                                   return self->stream.close();
                               }
                               self->drain();
                           });
}

// Reads that the page repeats while open are not worth a line; everything else is, with who
// asked: changes, downloads and every refusal.
void HttpSession::logAnswer(int status) {
    const bool routine =
        status < 400 && (match.route == Route::Page || match.route == Route::ListDrives ||
                         match.route == Route::ListImages || match.route == Route::Events ||
                         match.route == Route::DriveHistory || match.route == Route::Metrics);
    if (routine) {
        return;
    }
    // An empty method means the head was refused before it was parsed, as with an oversized or
    // malformed header.
    const std::string what = method.empty() ? "(malformed request)" : method + " " + target;
    std::string line = "control page: " + peer + " " + what + ": " + std::to_string(status);
    std::weak_ptr<SessionSide> side = shared->session;
    // Written on the session's thread through the session's log; if the session is gone the line
    // is dropped.
    shared->dispatch([side, line = std::move(line)] {
        const auto owner = side.lock();
        if (owner && owner->alive && owner->log != nullptr) {
            *owner->log << line << std::endl;
        }
    });
}

void HttpSession::send(const Reply& reply) {
    logAnswer(reply.status);
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), 11);
    response->set(http::field::content_type, reply.contentType);
    // A 401 names the Bearer scheme, since HTTP requires a challenge with that status.
    if (reply.status == 401) {
        response->set(http::field::www_authenticate, "Bearer");
    }
    if (!reply.securityPolicy.empty()) {
        // Set before addCommonHeaders, which keeps a policy already present, so the page's own
        // policy survives.
        response->set("Content-Security-Policy", reply.securityPolicy);
    }
    addCommonHeaders(*response);
    response->body() = reply.body;
    response->keep_alive(keepAlive);
    // prepare_payload fills in Content-Length from the body.
    response->prepare_payload();
    write(response);
}

template <class Body>
void HttpSession::write(std::shared_ptr<http::response<Body>> response) {
    // String replies were logged in send; a file download reaches here without it, so it is logged
    // here.
    if constexpr (std::is_same_v<Body, FileBody>) {
        logAnswer(static_cast<int>(response->result_int()));
    }
    stream.expires_after(kIdleTimeout);
    // The response is captured so it lives until the write completes.
    http::async_write(stream, *response,
                      [self = shared_from_this(), response](beast::error_code e, std::size_t) {
                          // A refusal's answer is followed by a half-close, then draining.
                          if (!e && self->draining) {
                              beast::error_code ignored;
                              self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                              return self->drain();
                          }
                          if (e || !self->keepAlive) {
                              return self->close();
                          }
                          // Both body parsers are dropped before the next request's head is read.
                          self->small.reset();
                          self->upload.reset();
                          self->readHead();
                      });
}

void HttpSession::close() {
    beast::error_code ignored;
    // Sending is shut first, then the socket closed; errors are ignored since the connection is
    // ending anyway.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace

void serveHttp(tcp::socket socket, std::shared_ptr<Shared> shared, ConnectionSlot slot) {
    // The session keeps itself alive through the shared pointers its pending handlers hold.
    std::make_shared<HttpSession>(std::move(socket), std::move(shared), std::move(slot))->start();
}

}  // namespace corvid::control
