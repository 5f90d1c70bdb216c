#pragma once

// A place among the page's connections, as whatever serves a connection holds it; the listener
// (listener.cpp) gives it out and takes it back.
#include <memory>

namespace corvid::control {

struct Shared;
class Listener;

// One of the listener's places, held by whatever serves the connection and handed on with
// it (a live view takes it from the HTTP session); given back when its holder goes.
class ConnectionSlot {
  public:
    ConnectionSlot() = default;
    ConnectionSlot(std::weak_ptr<Listener> listener, std::shared_ptr<Shared> shared)
        : listener(std::move(listener)), shared(std::move(shared)) {}
    ConnectionSlot(ConnectionSlot&&) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();

  private:
    std::weak_ptr<Listener> listener;
    std::shared_ptr<Shared> shared;
};

}  // namespace corvid::control
