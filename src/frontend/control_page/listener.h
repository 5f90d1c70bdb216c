#pragma once

// Accepts the page's connections, up to kMaxConnections at once, each served by an HTTP
// session on a strand of its own.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "frontend/control_page/connection_slot.h"

namespace corvid::control {

struct Shared;

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
             std::shared_ptr<Shared> shared);

    void accept();
    boost::asio::any_io_executor executor();
    // A connection has gone: its place takes the next in the queue.
    void closed();

  private:
    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<Shared> shared;
    std::size_t open = 0;
    bool paused = false;
};

}  // namespace corvid::control
