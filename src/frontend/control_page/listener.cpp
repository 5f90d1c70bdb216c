/*
 * Accepts connections on the network's executor and hands each socket, on a strand of its own, to
 * serveHttp with a ConnectionSlot that stands for it. At kMaxConnections open, accept() stops and
 * sets paused instead of arming another accept. When a slot is destroyed it posts closed() to the
 * acceptor's executor, which lowers the count and resumes a paused loop, so the count and the flag
 * change on that one executor.
 */
#include "frontend/control_page/listener.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "frontend/control_page/http_session.h"
#include "frontend/control_page/page_shared.h"

namespace corvid::control {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ConnectionSlot::~ConnectionSlot() {
    // The last owner may be work that ran on the session's thread: the listener's count is
    // only ever touched on the network's.
    if (const auto owner = listener.lock(); owner && shared && !shared->stopping) {
        asio::post(owner->executor(), [owner] { owner->closed(); });
    }
}

Listener::Listener(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<Shared> shared)
    : io(io), acceptor(std::move(acceptor)), shared(std::move(shared)) {}

void Listener::accept() {
    if (open >= kMaxConnections) {
        paused = true;
        return;
    }
    acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](
                                                     boost::system::error_code error,
                                                     tcp::socket s) {
        // The acceptor was closed. The loop ends here without arming another accept.
        if (error == asio::error::operation_aborted) {
            return;
        }
        // Any other error is dropped, and the next accept is armed all the same.
        if (!error) {
            ++self->open;
            serveHttp(std::move(s), self->shared, ConnectionSlot(self, self->shared));
        }
        self->accept();
    });
}

asio::any_io_executor Listener::executor() {
    return acceptor.get_executor();
}

void Listener::closed() {
    --open;
    // Only a paused loop is restarted here, because a running loop already has an accept pending.
    if (paused) {
        paused = false;
        accept();
    }
}

}  // namespace corvid::control
