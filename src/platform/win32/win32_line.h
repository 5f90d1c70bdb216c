#pragma once

#include "platform/network_line.h"
#include "platform/switched_line.h"
#include "platform/win32/arrival_watch.h"
#include "platform/win32/win32_serial_port.h"

namespace corvid {

// The line the Windows program serves: a COM port or the network line. Both tell arrivals
// through the one event the COM port made, so the loops wait on the same handle whichever is
// open; Winsock sets it for the network's sockets.
class Win32Line final : public SwitchedLine<Win32SerialPort>, public ArrivalWatch {
  public:
    Win32Line();
    ~Win32Line() override;
    Win32Line(const Win32Line&) = delete;
    Win32Line& operator=(const Win32Line&) = delete;

    void* arrivalEvent() override { return serial.arrivalEvent(); }
    void watchArrivals() override;
    void setPromptArrivals(bool prompt) override { serial.setPromptArrivals(prompt); }

  private:
    // Points Winsock's notices for the sockets there are now at the arrival event.
    void selectSockets();
};

}  // namespace corvid
