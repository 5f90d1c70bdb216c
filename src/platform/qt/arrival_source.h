#pragma once

#include <functional>

namespace corvid {

// A port that tells Qt's event loop when bytes (or a failure) have arrived.
class ArrivalSource {
  public:
    virtual ~ArrivalSource() = default;
    // Calls `handler` from the event loop, queued, never inside a read of ours.
    virtual void setArrivalHandler(std::function<void()> handler) = 0;
};

}  // namespace corvid
