#include <windows.h>

#include "platform/win32/console_stop.h"

namespace corvid {

namespace {

// The console handler runs on a thread of its own; events are safe to share with it.
HANDLE stopRequested = nullptr;
HANDLE shutdownDone = nullptr;
// Below the five seconds the system allows a handler before it ends the process anyway.
constexpr DWORD kCloseWait_ms = 4000;

BOOL WINAPI onConsoleEvent(DWORD type) {
    ::SetEvent(stopRequested);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        ::WaitForSingleObject(shutdownDone, kCloseWait_ms);
    }
    return TRUE;
}

}  // namespace

ConsoleStop::ConsoleStop() {
    stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    shutdownDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

ConsoleStop::~ConsoleStop() {
    finished();
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    ::CloseHandle(stopRequested);
    ::CloseHandle(shutdownDone);
    stopRequested = nullptr;
    shutdownDone = nullptr;
}

void* ConsoleStop::stopEvent() const {
    return stopRequested;
}

void ConsoleStop::finished() {
    ::SetEvent(shutdownDone);
}

}  // namespace corvid
