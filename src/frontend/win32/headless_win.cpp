/*
 * Runs the console server on Win32. runHeadless makes a dispatch that waits on handles, wraps it
 * with the port and its arrivals in a ConsoleHost, and hands that host to runConsoleServer. The
 * host's serve runs the session loop until the stop event fires, then, if a write exchange is
 * mid-way, runs it again until the session frees the port. runListPorts prints the openable ports
 * in an aligned column.
 */
#include "frontend/win32/headless_win.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/session/serving_session.h"
#include "frontend/console/console_server.h"
#include "frontend/console/page_launcher.h"
#include "frontend/win32/win32_session_loop.h"
#include "platform/win32/console_stop.h"
#include "platform/win32/win32_dispatch.h"
#include "platform/win32/win32_text.h"

namespace corvid::win32 {

namespace {

// The console server's host on Win32: one thread waiting on the stop event, the session's
// timer, the port's arrivals and the work posted to it.
class Win32ConsoleHost final : public ConsoleHost {
  public:
    Win32ConsoleHost(SerialDevice& port, ArrivalWatch* arrivals, Win32Dispatch& work)
        : port(port), arrivals(arrivals), work(work) {}

    SerialDevice& line() override { return port; }
    std::chrono::milliseconds timeOfDay() override {
        SYSTEMTIME now{};
        ::GetLocalTime(&now);
        // Local time as milliseconds since midnight: 13:05:07.250 gives 46800000 + 300000 + 7000 +
        // 250 = 47107250.
        return std::chrono::hours(now.wHour) + std::chrono::minutes(now.wMinute) +
               std::chrono::seconds(now.wSecond) + std::chrono::milliseconds(now.wMilliseconds);
    }
    SessionDispatch dispatch() override { return work.dispatch(); }
    void catchStops() override { stop.emplace(); }
    std::string serve(ServingSession& session, bool lowLatency,
                      const std::function<void()>& serving) override {
        // Stops are caught here if the caller did not ask earlier, so stop is always set before
        // the loop waits on it.
        if (!stop) {
            catchStops();
        }
        SessionLoop loop(session, arrivals, SessionLoop::Kind::Console, lowLatency);
        if (serving) {
            serving();
        }
        // A false return means the wait itself failed, so GetLastError still holds that wait's
        // error.
        if (!loop.run(stop->stopEvent(), &work)) {
            return "the serving loop cannot wait: " + systemErrorText(::GetLastError());
        }
        if (session.exchangeInProgress()) {
            // The stop came during a write's data phase: that exchange ends first.
            const HANDLE ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (ended == nullptr) {
                return "the serving loop cannot wait: " + systemErrorText(::GetLastError());
            }
            // The session signals the event once the exchange ends, which ends the second run.
            session.whenPortFree([ended] { ::SetEvent(ended); });
            const bool ran = loop.run(ended, &work);
            // Read before CloseHandle, which could replace the error code.
            const DWORD failure = ::GetLastError();
            ::CloseHandle(ended);
            if (!ran) {
                return "the serving loop cannot wait: " + systemErrorText(failure);
            }
        }
        // An empty string means the loop ran and ended normally.
        return {};
    }
    void finished() override {
        // Safe to call when serve never ran, since stop may still be empty.
        if (stop) {
            stop->finished();
        }
    }

  private:
    SerialDevice& port;
    ArrivalWatch* arrivals = nullptr;
    Win32Dispatch& work;
    std::optional<ConsoleStop> stop;
};

}  // namespace

int runHeadless(const ServerOptions& options, SerialDevice& port, ArrivalWatch* arrivals,
                const std::function<void()>& serving) {
    std::string error;
    const std::unique_ptr<Win32Dispatch> work =
        Win32Dispatch::make(Win32Dispatch::Loop::Handles, error);
    if (!work) {
        std::fprintf(stderr, "corvid-server: %s\n", error.c_str());
        return 1;
    }
    Win32ConsoleHost host(port, arrivals, *work);
    ConsolePageLauncher page;
    return runConsoleServer(options, host, &page, serving);
}

int runListPorts(const PortLister& listPorts) {
    const std::vector<ListedComPort> ports = listPorts();
    // No ports is not a failure: the message is printed and the exit code is still 0.
    if (ports.empty()) {
        std::printf("No serial port can be opened now.\n");
        return 0;
    }
    std::size_t width = 0;
    for (const ListedComPort& port : ports) {
        width = std::max(width, port.name.size());
    }
    for (const ListedComPort& port : ports) {
        if (port.description.empty()) {
            std::printf("%s\n", port.name.c_str());
        } else {
            // Descriptions start two columns past the longest name: with COM1 and COM10 the width
            // is 5, so COM1 is padded to 7 characters.
            std::printf("%-*s%s\n", static_cast<int>(width + 2), port.name.c_str(),
                        port.description.c_str());
        }
    }
    return 0;
}

}  // namespace corvid::win32
