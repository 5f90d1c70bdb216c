#pragma once

#include "core/protocol/serial_device.h"
#include "platform/network_line.h"
#include "platform/win32/arrival_watch.h"
#include "platform/win32/win32_serial_port.h"

namespace corvid {

// The line the Windows program serves: a COM port, or for a "tcp:", "rfc2217:" or "listen:"
// name the network line. Both tell arrivals through the one event the COM port made, so the
// loops wait on the same handle whichever is open; Winsock sets it for the network's sockets.
class Win32Line final : public SerialDevice, public ArrivalWatch {
  public:
    Win32Line();
    ~Win32Line() override;
    Win32Line(const Win32Line&) = delete;
    Win32Line& operator=(const Win32Line&) = delete;

    PortOpenResult open(const std::string& name, std::int32_t baudRate) override;
    // A network line's retry goes on where the last one left off; a port opens again.
    PortOpenResult reopen(const std::string& name, std::int32_t baudRate) override;
    void close() override;
    bool lost() override;
    void setIdleLimit(std::chrono::seconds limit) override { network.setIdleLimit(limit); }
    void heardPacket() override { network.heardPacket(); }
    std::optional<std::chrono::milliseconds> dueIn() const override {
        return networked ? network.dueIn() : std::nullopt;
    }
    bool isOpen() const override { return active().isOpen(); }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override;
    std::size_t readWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) override;
    void write(std::span<const std::uint8_t> data) override;

    void* arrivalEvent() override { return serial.arrivalEvent(); }
    void watchArrivals() override;
    void setPromptArrivals(bool prompt) override { serial.setPromptArrivals(prompt); }

    void setNotice(NetworkLine::Notice handler) { network.setNotice(std::move(handler)); }

  private:
    SerialDevice& active() { return networked ? static_cast<SerialDevice&>(network) : serial; }
    const SerialDevice& active() const {
        return networked ? static_cast<const SerialDevice&>(network) : serial;
    }
    // Points Winsock's notices for the sockets there are now at the arrival event.
    void selectSockets();

    Win32SerialPort serial;
    NetworkLine network;
    bool networked = false;
};

}  // namespace corvid
