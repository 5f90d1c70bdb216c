#pragma once

// The live view: a connection whose head has passed sends server-sent events from then on,
// the whole state first, then each change as it comes, and a heartbeat when there is none.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/session/drive_control.h"
#include "frontend/control_page/connection_slot.h"
#include "frontend/control_page/event_hub.h"

namespace corvid::control {

struct Shared;

// Takes one of the live views' places, if one is free: checked and taken at once, on the
// network's thread, before the view's head is sent.
bool takeViewPlace(EventHub& hub);

// Serves a view whose place was taken, on the connection and its place among the
// listener's: sends the head, then joins the hub. The view's place is given back when it
// ends, or at once if its head cannot be sent.
void serveEvents(boost::asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared,
                 ConnectionSlot slot);

// Has the session's thread note each change of `control` for the live views, and the
// network's thread pass it on; the session never waits, and with no view open it does not
// even note them.
void watchForViews(DriveControl& control, const std::shared_ptr<Shared>& shared);

// Ends every view, as the page goes (after the network's thread has stopped).
void endViews(Shared& shared);

}  // namespace corvid::control
