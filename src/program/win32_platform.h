#pragma once

#include <memory>

#include "core/protocol/serial_device.h"
#include "frontend/win32/win32_services.h"
#include "platform/win32/arrival_watch.h"

namespace corvid {

// The Windows adapters the program serves through: the COM port backend, the list of ports
// that open now and the settings store under the user's registry key. One function, so the
// program's only dependency on them is this header.
struct Win32Platform {
    // A COM port, or the line over TCP for a "tcp:", "rfc2217:" or "listen:" name.
    std::unique_ptr<SerialDevice> serial;
    // The serial backend's arrival notices.
    ArrivalWatch* arrivals = nullptr;
    win32::PortLister listPorts;
    std::unique_ptr<win32::SettingsStore> settings;
};

Win32Platform makeWin32Platform();

}  // namespace corvid
