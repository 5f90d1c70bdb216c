#pragma once

namespace corvid {

// Tells a Win32 loop that bytes (or a failure) have reached a port, so the loop can sleep on a
// handle instead of polling the port. The event is auto-reset: the wait that sees it takes it.
class ArrivalWatch {
  public:
    virtual ~ArrivalWatch() = default;
    // A HANDLE that stays valid for the watch's whole life, across opens and closes.
    virtual void* arrivalEvent() = 0;
    // Takes the arrival that signalled the event, if any, and watches for the next one. A
    // closed port watches nothing; opening a port starts watching by itself.
    virtual void watchArrivals() = 0;
    // How soon an arrival must be told: at once for a packet served as its last byte comes,
    // otherwise within a poll interval, which is all the poller would have waited.
    virtual void setPromptArrivals(bool) {}
};

}  // namespace corvid
