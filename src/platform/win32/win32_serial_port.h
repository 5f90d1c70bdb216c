#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/protocol/serial_device.h"
#include "platform/win32/arrival_watch.h"

namespace corvid {

namespace win32 {
// The two read profiles. Polling returns at once with what has arrived; the data phase waits
// up to 5000 ms in all for the whole block.
inline constexpr COMMTIMEOUTS pollTimeouts{MAXDWORD, 0, 0, 0, 0};
inline constexpr COMMTIMEOUTS dataTimeouts{0, 0, 5000, 0, 0};
}  // namespace win32

// A COM port through the Win32 communications calls: 8 data bits, no parity, one stop bit,
// no flow control, DTR and RTS off. Reads and writes are blocking calls on one handle; a
// watcher thread says when bytes arrive. It looks only while asked to: every millisecond for
// prompt arrivals, else every 10 ms, and not at all while the poll tick runs.
class Win32SerialPort final : public SerialDevice, public ArrivalWatch {
  public:
    Win32SerialPort();
    ~Win32SerialPort() override;
    Win32SerialPort(const Win32SerialPort&) = delete;
    Win32SerialPort& operator=(const Win32SerialPort&) = delete;

    // `name` is "COM3", or a full device name ("\\.\COM12"). ERROR_ACCESS_DENIED (another
    // program has the port) sets permissionDenied; ERROR_FILE_NOT_FOUND sets notFound.
    PortOpenResult open(const std::string& name, std::int32_t baudRate) override;
    void close() override;
    bool lost() override;

    bool isOpen() const override { return handle != INVALID_HANDLE_VALUE; }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override;
    std::size_t readWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) override;
    void write(std::span<const std::uint8_t> data) override;

    // For a loop that would rather sleep than tick: returns true as soon as bytes are queued
    // to read, false when `timeout` passes first or the port fails (see lost()). It looks at
    // the driver's input count about once a millisecond and reads nothing.
    bool waitReadable(std::chrono::milliseconds timeout);

    // ArrivalWatch: the watcher sets the event once bytes are queued (or the port fails), then
    // waits to be asked again.
    void* arrivalEvent() override { return arrivals; }
    void watchArrivals() override;
    void setPromptArrivals(bool prompt) override { promptArrivals = prompt; }

    // The port's name as opened ("COM3"); empty when closed.
    const std::string& name() const { return openName; }

  private:
    enum class Profile : std::uint8_t { None, Poll, Data };
    bool useProfile(Profile wanted, DWORD dataTimeout_ms);
    // Bytes the driver holds for reading, or nothing when the port has failed.
    bool queuedBytes(DWORD& queued);
    void startWatcher();
    // Ends the watcher before the handle closes.
    void stopWatcher();

    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string openName;
    Profile profile = Profile::None;
    DWORD profileConstant_ms = 0;
    bool failed = false;
    // Set by the watcher; made once, kept across opens.
    HANDLE arrivals = nullptr;
    std::thread watcher;
    std::atomic<bool> watcherRunning{false};
    std::atomic<bool> watchWanted{false};
    std::atomic<bool> promptArrivals{false};
    // Set while a watch is asked for, so the watcher sleeps on it in between.
    HANDLE watchRequest = nullptr;
};

// The device path CreateFileW needs for a port name: "\\.\COM12" for "COM12". Names already
// in that form are kept.
std::wstring devicePathForPort(const std::string& name);

}  // namespace corvid
