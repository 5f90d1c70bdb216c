#include "platform/qt/qt_serial_port.h"

#include <QDeadlineTimer>
#include <QSerialPortInfo>

#include <algorithm>

#include "core/protocol/baud_rates.h"

namespace corvid {

namespace {
// A block goes out whole before the data phase starts; this only bounds a stuck driver.
constexpr int kWriteBound_ms = 10000;
// How much unread input is held here, as a serial driver's input queue would: the poller
// takes one packet per tick, so without a bound a flood of bytes faster than that would pile
// up without end. Beyond it, input waits in the system (or is lost there, as on any serial
// line read too slowly). Data phases read in pieces, so a track block may be longer.
constexpr qint64 kInputQueueBytes = 4096;
}  // namespace

QtSerialPort::QtSerialPort() {
    port.setReadBufferSize(kInputQueueBytes);
    // Qt announces arrivals from within our own reads too; under a steady stream each queued
    // call would post another, piling up without end. One call waits at a time: it reads
    // everything that has come by then.
    const auto announce = [this] {
        if (!arrival || arrivalQueued) {
            return;
        }
        arrivalQueued = true;
        QMetaObject::invokeMethod(
            &port,
            [this] {
                arrivalQueued = false;
                if (arrival) {
                    arrival();
                }
            },
            Qt::QueuedConnection);
    };
    QObject::connect(&port, &QSerialPort::readyRead, &port, announce);
    // A line that fails while nothing polls must still be noticed: the failure wakes the
    // session like an arrival does.
    QObject::connect(&port, &QSerialPort::errorOccurred, &port,
                     [announce](QSerialPort::SerialPortError error) {
                         if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError) {
                             announce();
                         }
                     });
}

QtSerialPort::~QtSerialPort() {
    close();
}

void QtSerialPort::setArrivalHandler(std::function<void()> handler) {
    arrival = std::move(handler);
}

PortOpenResult QtSerialPort::open(const std::string& name, std::int32_t baudRate) {
    close();
    PortOpenResult result;
    port.setPortName(QString::fromStdString(name));
    if (!port.open(QIODevice::ReadWrite)) {
        result.failure = PortOpenResult::Failure::Open;
        result.reason = port.errorString().toStdString();
        result.permissionDenied = port.error() == QSerialPort::PermissionError;
        result.notFound = port.error() == QSerialPort::DeviceNotFoundError;
        port.clearError();
        return result;
    }
    const bool configured = port.setBaudRate(baudRate) && port.setDataBits(QSerialPort::Data8) &&
                            port.setParity(QSerialPort::NoParity) &&
                            port.setStopBits(QSerialPort::OneStop) &&
                            port.setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        result.failure = PortOpenResult::Failure::Settings;
        result.reason = port.errorString().toStdString();
        close();
        return result;
    }
    // Held off where the device has the lines; a pseudo-terminal has none and is still used.
    port.setDataTerminalReady(false);
    port.setRequestToSend(false);
    port.clearError();
    // A USB adapter otherwise holds a short request for its latency timer (16 ms by default).
    const int fd = static_cast<int>(port.handle());
    result.lowLatency = lowLatency.ask(fd);
    result.driverBaudRate = driver->baudRate(fd);
    return result;
}

void QtSerialPort::close() {
    if (port.isOpen()) {
        lowLatency.restore(static_cast<int>(port.handle()));
        port.close();
    }
    port.clearError();
}

namespace {
bool isLineFailure(QSerialPort::SerialPortError error) {
    // A pulled adapter shows as a resource error, or as a read that finds the line hung up
    // (end of file) or a write that fails.
    return error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
           error == QSerialPort::WriteError;
}
}  // namespace

bool QtSerialPort::lost() {
    if (!isLineFailure(port.error())) {
        return false;
    }
    // A read that finds nothing is reported as a failure too: the terminal is set to return
    // at once, and Qt's notifier may read after one of our polls took the bytes it woke for.
    // Ask the line again: a dead one fails again at once, a live one is only quiet.
    port.clearError();
    port.waitForReadyRead(0);
    if (port.error() == QSerialPort::TimeoutError) {
        port.clearError();
    }
    return isLineFailure(port.error());
}

std::size_t QtSerialPort::readAvailable(std::span<std::uint8_t> buf) {
    if (!port.isOpen() || buf.empty()) {
        return 0;
    }
    if (port.bytesAvailable() < static_cast<qint64>(buf.size())) {
        // Pull in what the system holds now; a wait of 0 never blocks.
        port.waitForReadyRead(0);
    }
    const qint64 n =
        port.read(reinterpret_cast<char*>(buf.data()), static_cast<qint64>(buf.size()));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t QtSerialPort::readWithin(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) {
    if (!port.isOpen()) {
        return 0;
    }
    const QDeadlineTimer deadline(timeout.count());
    std::size_t done = 0;
    while (true) {
        const qint64 n = port.read(reinterpret_cast<char*>(buf.data() + done),
                                   static_cast<qint64>(buf.size() - done));
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
        if (done == buf.size() || deadline.hasExpired()) {
            break;
        }
        if (!port.waitForReadyRead(static_cast<int>(deadline.remainingTime())) &&
            port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError) {
            break;  // the port failed: what has come is all there is
        }
    }
    if (port.error() == QSerialPort::TimeoutError) {
        port.clearError();
    }
    return done;
}

void QtSerialPort::write(std::span<const std::uint8_t> data) {
    if (!port.isOpen() || data.empty()) {
        return;
    }
    port.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
    // The write is synchronous: a "WRIT" reply must be on the line before its data phase.
    const QDeadlineTimer deadline(kWriteBound_ms);
    while (port.bytesToWrite() > 0 && !deadline.hasExpired()) {
        if (!port.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
            break;
        }
    }
    if (port.error() == QSerialPort::TimeoutError) {
        port.clearError();
    }
}

QList<ListedPort> availablePorts() {
    QList<ListedPort> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        QSerialPort probe(info);
        if (!probe.open(QIODevice::ReadWrite)) {
            continue;
        }
        probe.close();
        ports.append({info.portName(), info.description()});
    }
    std::sort(ports.begin(), ports.end(), [](const ListedPort& a, const ListedPort& b) {
        return naturalLess(a.name.toStdString(), b.name.toStdString());
    });
    return ports;
}

QString defaultPortName() {
#ifdef Q_OS_WIN
    return QStringLiteral("COM1");
#else
    return QStringLiteral("ttyUSB0");
#endif
}

}  // namespace corvid
