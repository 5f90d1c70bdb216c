#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

#include "platform/network_line.h"
#include "platform/qt/arrival_source.h"
#include "platform/qt/qt_serial_port.h"
#include "platform/switched_line.h"

namespace corvid {

// The line a front end serves on Linux and macOS: a serial port through QtSerialPort, or the
// network line, whose sockets Qt's event loop watches.
class QtLine final : public SwitchedLine<QtSerialPort>, public ArrivalSource {
  public:
    QtLine();
    ~QtLine() override;
    QtLine(const QtLine&) = delete;
    QtLine& operator=(const QtLine&) = delete;

    void setArrivalHandler(std::function<void()> handler) override;

  private:
    void watchSockets();
    void socketReadable();
    void announce();

    QObject context;
    std::unique_ptr<QSocketNotifier> listenerWatch;
    std::unique_ptr<QSocketNotifier> connectionWatch;
    std::function<void()> arrival;
    bool arrivalQueued = false;
};

}  // namespace corvid
