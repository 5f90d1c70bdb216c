#pragma once

#include <memory>
#include <string>

#include "core/session/session_dispatch.h"

namespace corvid {

// Hands work from any thread to the Win32 thread that runs the serving session, to run there
// in order, between its ticks. Made and destroyed on that thread; work still waiting when it
// goes is dropped, and work handed over afterwards is dropped too.
//
// For a thread with a message loop (the window's), the work comes as a message to a
// message-only window of its own, so it runs inside a modal message box's loop as well. For
// a thread that waits on handles (the console's), an event says work is waiting and the loop
// calls runWaiting(); no window is made.
class Win32Dispatch {
  public:
    enum class Loop { Messages, Handles };

    // Null, with the system's reason in `error`, when the window or the event cannot be made.
    static std::unique_ptr<Win32Dispatch> make(Loop loop, std::string& error);
    ~Win32Dispatch();
    Win32Dispatch(const Win32Dispatch&) = delete;
    Win32Dispatch& operator=(const Win32Dispatch&) = delete;

    // Callable from any thread, and for as long as anyone holds it.
    SessionDispatch dispatch() const;

    // Handles: a HANDLE signalled while work is waiting, for the loop to wait on.
    void* workEvent() const;
    // Runs the work waiting now, in the order it was handed over.
    void runWaiting();

    struct Queue;

  private:
    explicit Win32Dispatch(std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> queue;
};

}  // namespace corvid
