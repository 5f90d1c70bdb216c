#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/win32/arrival_watch.h"
#include "platform/win32/win32_dispatch.h"

namespace corvid {
class ServingSession;
}

namespace corvid::win32 {

// Drives a serving session from one Win32 thread: a single-shot timer for the session's next
// wake and the port's arrival event. Nothing runs while the session is at rest.
//
// The window's loop owns a message-only window: its WM_TIMER wakes the session and a system
// wait thread posts it each arrival, so both go on inside a modal message box. The console's
// loop waits in run() on a waitable timer, the arrivals and a stop event.
class SessionLoop {
  public:
    enum class Kind : std::uint8_t { Window, Console };

    // `arrivals` may be null (a port that cannot say when bytes come): the session then serves
    // only what its ticks find. With `lowLatency` the arrivals are watched while the tick runs
    // too, because the session serves them at once; otherwise the tick reads the port itself.
    SessionLoop(ServingSession& session, ArrivalWatch* arrivals, Kind kind, bool lowLatency);
    ~SessionLoop();
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    // The console's loop: serves, and runs the work handed to `work` (may be null; made for a
    // loop that waits on handles) between ticks, until `stopEvent` (a HANDLE) is signalled.
    // False when a wait failed instead.
    bool run(void* stopEvent, Win32Dispatch* work = nullptr);

    // Arms the timer for the session's next wake, or stops it.
    void rearm();
    // Stops the timer and the arrival notices for good (shutdown).
    void stop();

    // What the timer and an arrival do; public for the tests.
    void onTimer();
    void onArrival();

    // The wait the timer is armed for now; empty when none is.
    std::optional<std::chrono::milliseconds> armedWait() const { return armed; }

  private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static void CALLBACK arrived(void* context, BOOLEAN timedOut);
    void watchIfIdle();
    // While a write waits for its block, every arrival is told at once, whatever the receive
    // mode: the block is taken as it comes, as the one read of it was.
    void watchForBlock();

    ServingSession& session;
    ArrivalWatch* arrivals = nullptr;
    Kind kind = Kind::Window;
    bool lowLatency = false;
    HWND messages = nullptr;
    HANDLE timer = nullptr;
    HANDLE arrivalWait = nullptr;
    std::optional<std::chrono::milliseconds> armed;
    // An arrival was taken while the tick ran; the watch resumes when the tick stops.
    bool watchDeferred = false;
    bool watchingForBlock = false;
    bool stopped = false;
};

}  // namespace corvid::win32
