#include "frontend/win32/headless_win.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/display/drive_display.h"
#include "core/session/console_events.h"
#include "core/version.h"
#include "frontend/win32/text_utf16.h"
#include "frontend/win32/win32_serving.h"
#include "platform/win32/console_stop.h"

namespace corvid::win32 {

namespace {

// With --low-latency the loop wakes this often to serve packets complete since the last wake;
// the poll tick keeps its own 10 ms.
constexpr std::chrono::milliseconds kLowLatencyWake{1};

// Not in every SDK's headers yet; systems without it refuse the flag and get the plain timer.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif

void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
    std::fflush(stderr);
}

std::chrono::milliseconds timeOfDay() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return std::chrono::hours(now.wHour) + std::chrono::minutes(now.wMinute) +
           std::chrono::seconds(now.wSecond) + std::chrono::milliseconds(now.wMilliseconds);
}

// A periodic waitable timer, high resolution where the system has it, so the loop neither
// sleeps nor spins.
class PeriodicTimer {
  public:
    explicit PeriodicTimer(std::chrono::milliseconds period) {
        timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                         TIMER_ALL_ACCESS);
        if (timer == nullptr) {
            timer = ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
        }
        LARGE_INTEGER due{};
        due.QuadPart = -std::chrono::duration_cast<std::chrono::nanoseconds>(period).count() / 100;
        ::SetWaitableTimer(timer, &due, static_cast<LONG>(period.count()), nullptr, nullptr, FALSE);
    }
    ~PeriodicTimer() {
        ::CancelWaitableTimer(timer);
        ::CloseHandle(timer);
    }
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    HANDLE handle() const { return timer; }

  private:
    HANDLE timer = nullptr;
};

void serveUntilStopped(Serving& serving, const ServerOptions& options, ConsoleStop& stop) {
    using Clock = std::chrono::steady_clock;
    PeriodicTimer wake(options.lowLatency ? kLowLatencyWake : Serving::kPollInterval);
    const HANDLE waits[] = {static_cast<HANDLE>(stop.stopEvent()), wake.handle()};
    Clock::time_point nextTick = Clock::now() + Serving::kPollInterval;
    for (;;) {
        const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woke != WAIT_OBJECT_0 + 1) {
            return;  // a stop, or a wait that can no longer succeed
        }
        if (options.lowLatency) {
            serving.receive();
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextTick) {
            serving.tick();
            // A late wake does not bring a burst of ticks to catch up.
            nextTick = std::max(nextTick + Serving::kPollInterval, now);
        }
    }
}

}  // namespace

int runHeadless(const ServerOptions& options, SerialDevice& port) {
    NullDisplay display;
    ConsoleEvents events(options.trace ? stdout : nullptr, stderr, timeOfDay);
    Serving serving(port, display, events, LostPortPolicy::ReopenEverySecond, errorLine);

    // Everything is opened before anything is served; a failure leaves nothing open.
    for (const DriveImage& drive : options.drives) {
        const MountResult mounted =
            serving.mount(drive.drive, std::filesystem::path(widen(drive.path)));
        if (!mounted.mounted) {
            serving.unmountAll();
            errorLine(mounted.error);
            return 1;
        }
    }
    const PortOpenResult opened = serving.openPort(options.port, options.baudRate);
    if (!opened.ok()) {
        serving.unmountAll();
        errorLine(portOpenErrorLine(options.port, options.baudRate,
                                    opened.failure == PortOpenResult::Failure::Settings,
                                    opened.reason, opened.permissionDenied));
        return 1;
    }

    std::printf("corvid-server %s serving %s at %d baud\n", kVersion, options.port.c_str(),
                options.baudRate);
    for (const DriveImage& drive : options.drives) {
        std::printf("drive %d: %s\n", drive.drive, drive.path.c_str());
    }
    if (options.drives.empty()) {
        std::printf("no drives mounted\n");
    }
    std::fflush(stdout);

    serving.setSyncWrites(options.sync);
    ConsoleStop stop;
    serving.reset();
    serveUntilStopped(serving, options, stop);

    serving.unmountAll();
    serving.closePort();
    std::fflush(stdout);
    std::fflush(stderr);
    stop.finished();
    return 0;
}

int runListPorts(const PortLister& listPorts) {
    const std::vector<ListedComPort> ports = listPorts();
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
            std::printf("%-*s%s\n", static_cast<int>(width + 2), port.name.c_str(),
                        port.description.c_str());
        }
    }
    return 0;
}

}  // namespace corvid::win32
