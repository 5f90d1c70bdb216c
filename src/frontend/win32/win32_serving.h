#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/protocol/drive_server.h"
#include "core/serial/serial_device.h"
#include "core/session/reconnect.h"
#include "frontend/win32/win32_services.h"

// All the serving glue of the native window and the Windows headless server in one place:
// the drive service, the port it serves through, the poll tick and what happens to a port
// that fails for good. Swapping this for the shared serving session touches only this file
// and its two callers' constructors.

namespace corvid::win32 {

// What a port that fails for good leads to.
enum class LostPortPolicy : std::uint8_t {
    Close,              // the window: closed; the operator reopens it by choosing a port or a rate
    ReopenEverySecond,  // the headless server: closed and tried again once a second
};

class Serving {
  public:
    using Clock = std::function<ReconnectSchedule::Time()>;
    // Lines about the port coming and going, for a console; may be empty.
    using Notes = std::function<void(const std::string&)>;

    Serving(SerialDevice& port, DriveDisplay& display, ServiceEvents& events, LostPortPolicy policy,
            Notes notes = {}, Clock now = steadyNow);

    // Closes any open port, then opens and configures `name` at `baudRate`. The name is kept
    // for reopening a lost port.
    PortOpenResult openPort(const std::string& name, std::int32_t baudRate);
    void closePort();

    MountResult mount(std::int32_t drive, const std::filesystem::path& path);
    void unmount(std::int32_t drive);
    void unmountAll();

    // Start-up: no partial packet, no pending port error.
    void reset();
    // A port failed outside start-up: the next tick reports it once.
    void raisePortError();
    void setSyncWrites(bool on);
    // Shows every indicator as it stands (all grey at start).
    void showIndicators();

    // One pass of the request poller, then the lost-port policy.
    void tick();
    // Serves whatever packets are complete now, between ticks.
    void receive();

    // The 10 ms poll timer on a window: WM_TIMER with kPollTimerId calls tick().
    static constexpr std::uintptr_t kPollTimerId = 1;
    static constexpr std::chrono::milliseconds kPollInterval{10};
    void startTimer(WindowHandle window);
    void stopTimer();

    DriveServer& server() { return driveServer; }

    static ReconnectSchedule::Time steadyNow();

  private:
    void checkLostPort();

    SerialDevice& port;
    DriveServer driveServer;
    LostPortPolicy policy = LostPortPolicy::Close;
    Notes notes;
    Clock now;
    ReconnectSchedule schedule;
    std::string portName;
    std::int32_t portBaudRate = 0;
    WindowHandle timerWindow = nullptr;
};

}  // namespace corvid::win32
