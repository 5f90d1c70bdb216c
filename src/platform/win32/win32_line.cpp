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

PortOpenResult Win32Line::open(const std::string& name, std::int32_t baudRate) {
    close();
    networked = NetworkLine::handles(name);
    return active().open(name, baudRate);
}

PortOpenResult Win32Line::reopen(const std::string& name, std::int32_t baudRate) {
    if (!NetworkLine::handles(name)) {
        return open(name, baudRate);
    }
    serial.close();
    networked = true;
    return network.reopen(name, baudRate);
}

void Win32Line::close() {
    serial.close();
    network.close();
}

bool Win32Line::lost() {
    return active().lost();
}

std::size_t Win32Line::readAvailable(std::span<std::uint8_t> buf) {
    return active().readAvailable(buf);
}

std::size_t Win32Line::readWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) {
    return active().readWithin(buf, timeout);
}

void Win32Line::write(std::span<const std::uint8_t> data) {
    active().write(data);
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
