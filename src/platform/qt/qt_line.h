#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

#include "core/protocol/serial_device.h"
#include "platform/network_line.h"
#include "platform/qt/arrival_source.h"
#include "platform/qt/qt_serial_port.h"

namespace corvid {

// The line a front end serves on Linux and macOS: a serial port through QtSerialPort, or for
// a "tcp:", "rfc2217:" or "listen:" name the network line, whose sockets Qt's event loop
// watches. The name given to open() decides which.
class QtLine final : public SerialDevice, public ArrivalSource {
  public:
    QtLine();
    ~QtLine() override;
    QtLine(const QtLine&) = delete;
    QtLine& operator=(const QtLine&) = delete;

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

    void setArrivalHandler(std::function<void()> handler) override;

    // Lines for the operator from the network line (a connection taken, refused or gone).
    void setNotice(NetworkLine::Notice handler) { network.setNotice(std::move(handler)); }

  private:
    SerialDevice& active() { return networked ? static_cast<SerialDevice&>(network) : serial; }
    const SerialDevice& active() const {
        return networked ? static_cast<const SerialDevice&>(network) : serial;
    }
    void watchSockets();
    void socketReadable();
    void announce();

    QtSerialPort serial;
    NetworkLine network;
    bool networked = false;
    QObject context;
    std::unique_ptr<QSocketNotifier> listenerWatch;
    std::unique_ptr<QSocketNotifier> connectionWatch;
    std::function<void()> arrival;
    bool arrivalQueued = false;
};

}  // namespace corvid
