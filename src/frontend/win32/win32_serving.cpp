/*
 * Wraps a DriveServer and the serial port it serves through, and forwards mounts, resets, write
 * mode and indicators to the server's parts. tick() runs one poller pass and then checkLostPort.
 * That step closes a port that reports itself lost and, under ReopenEverySecond, retries the
 * remembered name and rate whenever the ReconnectSchedule says a try is due. openPort and
 * closePort reset that schedule.
 */
#include "frontend/win32/win32_serving.h"

#include <windows.h>

namespace corvid::win32 {

Serving::Serving(SerialDevice& port, DriveDisplay& display, ServiceEvents& events,
                 LostPortPolicy policy, Notes notes, Clock now)
    : port(port),
      driveServer(port, display, events),
      policy(policy),
      notes(std::move(notes)),
      now(std::move(now)) {}

ReconnectSchedule::Time Serving::steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

// The name and rate are kept before opening, so even a failed open is the one retried later.
// schedule.reopened() drops any retry pending from an earlier loss.
PortOpenResult Serving::openPort(const std::string& name, std::int32_t baudRate) {
    port.close();
    schedule.reopened();
    portName = name;
    portBaudRate = baudRate;
    return port.open(name, baudRate);
}

void Serving::closePort() {
    port.close();
    schedule.reopened();
}

MountResult Serving::mount(std::int32_t drive, const std::filesystem::path& path) {
    return driveServer.mount(drive, path);
}

void Serving::unmount(std::int32_t drive) {
    driveServer.unmount(drive);
}

void Serving::unmountAll() {
    driveServer.driveFiles.unmountAll();
}

void Serving::reset() {
    driveServer.poller.reset();
}

void Serving::raisePortError() {
    driveServer.poller.raisePortError();
}

void Serving::setSyncWrites(bool on) {
    driveServer.transfers.setSyncWrites(on);
}

void Serving::showIndicators() {
    driveServer.indicators.showAll();
}

void Serving::tick() {
    driveServer.poller.tick();
    checkLostPort();
}

void Serving::receive() {
    driveServer.poller.receive();
}

void Serving::checkLostPort() {
    // This is checked only while the port is open; a closed port falls through to the retry
    // branch.
    if (port.isOpen() && port.lost()) {
        // Reads on a failed port come back empty for good; closing it stops the waste.
        port.close();
        // Under Close the port stays shut and no retry is scheduled.
        if (policy == LostPortPolicy::Close) {
            return;
        }
        if (notes) {
            notes("lost port \"" + portName +
                  "\": it failed or went away; trying to open it again every second");
        }
        schedule.lost(now());
        return;
    }
    if (policy == LostPortPolicy::ReopenEverySecond && schedule.due(now())) {
        if (port.open(portName, portBaudRate).ok()) {
            // Whatever was half received before the loss belongs to no packet.
            driveServer.poller.reset();
            schedule.reopened();
            if (notes) {
                notes("port \"" + portName + "\" is back; serving again");
            }
        } else {
            // A failed retry is recorded at the current time, so the schedule sets the next try.
            schedule.failed(now());
        }
    }
}

void Serving::startTimer(WindowHandle window) {
    timerWindow = window;
    ::SetTimer(window, kPollTimerId, static_cast<UINT>(kPollInterval.count()), nullptr);
}

void Serving::stopTimer() {
    // Does nothing if startTimer was never called or stopTimer has already run.
    if (timerWindow != nullptr) {
        ::KillTimer(timerWindow, kPollTimerId);
        timerWindow = nullptr;
    }
}

}  // namespace corvid::win32
