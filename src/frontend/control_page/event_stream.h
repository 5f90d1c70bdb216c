#pragma once

// The live view: a connection whose head has passed sends server-sent events from then on,
// the whole state first, then each change as it comes, and a heartbeat when there is none.
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "frontend/control_page/listener.h"
#include "frontend/control_page/page_shared.h"

namespace corvid::control {

class EventStream : public std::enable_shared_from_this<EventStream> {
  public:
    // Takes one of the live views' places, if one is free: checked and taken at once, on
    // the network's thread, before the view's head is sent.
    static bool takePlace(EventHub& hub);

    // Serves a view whose place was taken, on the connection and its listener's slot.
    EventStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared,
                ConnectionSlot slot);

    // Sends the head, then joins the hub; the place is given back when the view ends, or
    // at once if its head cannot be sent.
    void start();

    // Queues one event; of each kind only the latest waits, so a slow page holds two
    // messages at most and always ends with the newest state.
    void pushEvent(std::shared_ptr<const std::string> text, bool snapshot);

    void endStream();

  private:
    void joinHub();
    void leaveHub();
    void givePlaceBack();
    void watchForClose();
    void beat();
    void writeNextEvent();
    void close();

    boost::beast::tcp_stream stream;
    std::shared_ptr<Shared> shared;
    ConnectionSlot slot;
    boost::beast::flat_buffer buffer;
    bool holdsPlace = true;
    // Joined: the connection only sends events from now on.
    bool streaming = false;
    bool writingEvent = false;
    std::shared_ptr<const std::string> pendingSnapshot;
    std::shared_ptr<const std::string> pendingActivity;
    std::shared_ptr<const std::string> pendingBeat;
    boost::asio::steady_timer heartbeat{stream.get_executor()};
};

// Has the session's thread note each change of `control` for the live views, and the
// network's thread pass it on; the session never waits, and with no view open it does not
// even note them.
void watchForViews(DriveControl& control, const std::shared_ptr<Shared>& shared);

// Ends every view, as the page goes (after the network's thread has stopped).
void endViews(Shared& shared);

}  // namespace corvid::control
