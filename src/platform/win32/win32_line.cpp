#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include "platform/win32/win32_line.h"

namespace corvid {

Win32Line::Win32Line() {
    network.setSocketsChanged([this] { selectSockets(); });
}

Win32Line::~Win32Line() {
    network.setSocketsChanged({});
    network.close();
}

void Win32Line::watchArrivals() {
    if (!networked) {
        serial.watchArrivals();
        return;
    }
    // Winsock sets the event again only after a receive; bytes already taken into the input
    // queue, or a connection waiting, must be told now.
    if (network.pump() || network.inputFull()) {
        ::SetEvent(static_cast<HANDLE>(serial.arrivalEvent()));
    }
}

void Win32Line::selectSockets() {
    const HANDLE event = static_cast<HANDLE>(serial.arrivalEvent());
    if (network.listener().valid()) {
        ::WSAEventSelect(static_cast<SOCKET>(network.listener().native()), event,
                         FD_ACCEPT | FD_CLOSE);
    }
    if (network.connection().valid()) {
        ::WSAEventSelect(static_cast<SOCKET>(network.connection().native()), event,
                         FD_READ | FD_CLOSE);
    }
}

}  // namespace corvid
