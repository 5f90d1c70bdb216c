#pragma once

// One client connection, as HTTP: a request's head is read and judged before any of its
// body, which then streams to a file or is read within the JSON limit; the route decides
// who answers (the page, the drive API, the images folder) or whether a live view takes the
// connection over.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "frontend/control_page/connection_slot.h"

namespace corvid::control {

struct Shared;

// Serves an accepted connection, holding its place among the listener's, until it closes
// or a live view takes it over.
void serveHttp(boost::asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared,
               ConnectionSlot slot);

}  // namespace corvid::control
