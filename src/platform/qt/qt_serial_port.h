#pragma once

#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/protocol/serial_device.h"
#include "platform/posix/serial_driver.h"
#include "platform/qt/arrival_source.h"

namespace corvid {

// The serial line through QSerialPort: 8 data bits, no parity, one stop bit, no flow control,
// DTR and RTS held off, the driver asked for its low-latency mode (its flags put back at close).
// Reads take what the system has at once, even when no event loop has
// run since the bytes came, so a poll sees exactly what has arrived.
class QtSerialPort final : public SerialDevice, public ArrivalSource {
  public:
    QtSerialPort();
    // Closes the port, so the driver's flags are put back even when no one closed it.
    ~QtSerialPort() override;
    QtSerialPort(const QtSerialPort&) = delete;
    QtSerialPort& operator=(const QtSerialPort&) = delete;

    // `name` is a port name as listed ("ttyUSB0", "COM3") or a device path ("/dev/pts/4"),
    // UTF-8.
    PortOpenResult open(const std::string& name, std::int32_t baudRate) override;
    void close() override;

    // Looks at the line once more when Qt reports a failure, since a read that found nothing
    // reads as one.
    bool lost() override;
    QString portName() const { return port.portName(); }

    // Calls `handler` from the event loop whenever bytes have arrived or the port has failed.
    // Queued, so it never runs inside a read of ours (Qt announces arrivals from within its
    // waits too).
    void setArrivalHandler(std::function<void()> handler) override;

    bool isOpen() const override { return port.isOpen(); }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override;
    std::size_t readWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) override;
    void write(std::span<const std::uint8_t> data) override;

  private:
    QSerialPort port;
    std::unique_ptr<SerialDriver> driver = makeSystemSerialDriver();
    LowLatencyRequest lowLatency{*driver};
    std::function<void()> arrival;
    bool arrivalQueued = false;
};

// A port the platform knows and that can be opened right now.
struct ListedPort {
    QString name;
    QString description;
};

// The platform's ports that open now (each probed and closed), in natural order. A port that
// another program holds is left out.
QList<ListedPort> availablePorts();

// The name offered when nothing is saved: "COM1" on Windows, "ttyUSB0" elsewhere.
QString defaultPortName();

}  // namespace corvid
