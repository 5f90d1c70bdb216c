#pragma once

// One client connection, as HTTP: a request's head is read and judged before any of its
// body, which then streams to a file or is read within the JSON limit; the route decides
// who answers (the page, the drive API, the images folder) or whether a live view takes the
// connection over.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "frontend/control_page/api_replies.h"
#include "frontend/control_page/drive_api.h"
#include "frontend/control_page/file_transfer.h"
#include "frontend/control_page/listener.h"
#include "frontend/control_page/page_shared.h"
#include "frontend/control_page/request_head.h"

namespace corvid::control {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared,
                ConnectionSlot slot);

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
    std::optional<HeadParser> head;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> small;
    Upload upload{shared};
    RouteMatch match;
    std::string target;
    std::string peer;
    std::string method;
    bool keepAlive = false;
    bool draining = false;
};

}  // namespace corvid::control
