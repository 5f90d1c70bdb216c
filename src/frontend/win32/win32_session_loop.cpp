#include "frontend/win32/win32_session_loop.h"

#include <algorithm>

#include "core/session/serving_session.h"

namespace corvid::win32 {

namespace {

constexpr wchar_t kLoopClass[] = L"CorvidSessionLoop";
constexpr UINT_PTR kWakeTimerId = 1;
constexpr UINT kArrivalMessage = WM_APP + 1;

// Not in every SDK's headers yet; systems without it refuse the flag and get the plain timer.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif

HWND makeMessageWindow(void* owner) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = ::DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kLoopClass;
    // Every loop after the first finds the class made already.
    ::RegisterClassExW(&windowClass);
    const HWND made = ::CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        instance, nullptr);
    if (made != nullptr) {
        ::SetWindowLongPtrW(made, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
    }
    return made;
}

HANDLE makeOneShotTimer() {
    HANDLE made = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                           TIMER_ALL_ACCESS);
    return made != nullptr ? made : ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
}

}  // namespace

SessionLoop::SessionLoop(ServingSession& served, ArrivalWatch* watch, Kind loopKind,
                         bool servedAtOnce)
    : session(served), arrivals(watch), kind(loopKind), lowLatency(servedAtOnce) {
    if (arrivals != nullptr) {
        arrivals->setPromptArrivals(lowLatency);
    }
    if (kind == Kind::Window) {
        messages = makeMessageWindow(this);
        if (messages != nullptr) {
            ::SetWindowLongPtrW(messages, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(windowProc));
        }
        if (messages != nullptr && arrivals != nullptr) {
            // The system's wait thread turns each arrival into a message, so a modal loop
            // delivers it too. It holds only the window's handle, never this object.
            ::RegisterWaitForSingleObject(&arrivalWait, arrivals->arrivalEvent(), arrived, messages,
                                          INFINITE, WT_EXECUTEINWAITTHREAD);
        }
    } else {
        timer = makeOneShotTimer();
    }
    session.setWakeHandler([this] { rearm(); });
    rearm();
}

SessionLoop::~SessionLoop() {
    stop();
    session.setWakeHandler({});
    if (messages != nullptr) {
        ::DestroyWindow(messages);
    }
    if (timer != nullptr) {
        ::CloseHandle(timer);
    }
}

void SessionLoop::stop() {
    stopped = true;
    if (arrivalWait != nullptr) {
        // Waits for a notice being posted now to finish.
        ::UnregisterWaitEx(arrivalWait, INVALID_HANDLE_VALUE);
        arrivalWait = nullptr;
    }
    rearm();
}

void CALLBACK SessionLoop::arrived(void* context, BOOLEAN) {
    ::PostMessageW(static_cast<HWND>(context), kArrivalMessage, 0, 0);
}

LRESULT CALLBACK SessionLoop::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* loop = reinterpret_cast<SessionLoop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (loop != nullptr && message == WM_TIMER && wParam == kWakeTimerId) {
        loop->onTimer();
        return 0;
    }
    if (loop != nullptr && message == kArrivalMessage) {
        loop->onArrival();
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void SessionLoop::rearm() {
    const std::optional<ServingSession::Time> at = session.nextWakeAt();
    if (stopped || !at) {
        if (messages != nullptr) {
            ::KillTimer(messages, kWakeTimerId);
        }
        if (timer != nullptr) {
            ::CancelWaitableTimer(timer);
        }
        armed.reset();
        return;
    }
    // Rounded up: a timer that fires before the wake is due would only be armed again.
    const auto wait = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(*at - session.now()));
    if (messages != nullptr) {
        // Replaces any timer armed before; the system holds it to at least 10 ms.
        ::SetTimer(messages, kWakeTimerId, static_cast<UINT>(wait.count()), nullptr);
    }
    if (timer != nullptr) {
        LARGE_INTEGER due{};
        // Relative, in 100 ns units; never 0, which would mean an absolute time.
        due.QuadPart = -std::max<LONGLONG>(1, static_cast<LONGLONG>(wait.count()) * 10'000);
        ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
    }
    armed = wait;
}

void SessionLoop::onTimer() {
    if (messages != nullptr) {
        ::KillTimer(messages, kWakeTimerId);  // single-shot: rearm() sets the next one
    }
    armed.reset();
    if (stopped) {
        return;
    }
    session.wake();
    rearm();
    watchIfIdle();
    watchForBlock();
}

void SessionLoop::onArrival() {
    if (stopped || arrivals == nullptr) {
        return;
    }
    session.portReadable();
    // While the tick runs it reads the port itself; a watch would only report the bytes it is
    // about to read, again and again on drivers that signal while any are queued.
    if (lowLatency || !session.ticking()) {
        arrivals->watchArrivals();
    } else {
        watchDeferred = true;
    }
    rearm();
    watchForBlock();
}

void SessionLoop::watchForBlock() {
    if (arrivals == nullptr) {
        return;
    }
    if (session.exchangeInProgress()) {
        if (!watchingForBlock) {
            watchingForBlock = true;
            arrivals->setPromptArrivals(true);
        }
        arrivals->watchArrivals();
    } else if (watchingForBlock) {
        watchingForBlock = false;
        arrivals->setPromptArrivals(lowLatency);
    }
}

void SessionLoop::watchIfIdle() {
    if (watchDeferred && arrivals != nullptr && !session.ticking()) {
        watchDeferred = false;
        arrivals->watchArrivals();
    }
}

bool SessionLoop::run(void* stopEvent, Win32Dispatch* work) {
    rearm();
    // The stop first: it wins over anything else that is ready at the same time.
    HANDLE waits[4] = {static_cast<HANDLE>(stopEvent), timer, nullptr, nullptr};
    DWORD count = 2;
    // An index no wait returns, for what is not waited on.
    constexpr DWORD kNotWaited = 4;
    DWORD arrivalAt = kNotWaited;
    DWORD workAt = kNotWaited;
    if (arrivals != nullptr) {
        arrivalAt = count;
        waits[count++] = static_cast<HANDLE>(arrivals->arrivalEvent());
    }
    if (work != nullptr) {
        workAt = count;
        waits[count++] = static_cast<HANDLE>(work->workEvent());
    }
    for (;;) {
        const DWORD woke = ::WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) {
            return true;
        }
        if (woke == WAIT_OBJECT_0 + 1) {
            onTimer();
        } else if (woke == WAIT_OBJECT_0 + arrivalAt) {
            onArrival();
        } else if (woke == WAIT_OBJECT_0 + workAt) {
            work->runWaiting();
            // The work may have changed what is due (a mount, a protection).
            rearm();
        } else {
            return false;
        }
    }
}

}  // namespace corvid::win32
