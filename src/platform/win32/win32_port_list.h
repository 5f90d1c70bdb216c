#pragma once

#include <string>
#include <vector>

namespace corvid {

// A COM port that can be opened now, with the adapter's name where Windows knows one
// ("USB Serial Port (COM3)"); empty otherwise.
struct Win32ListedPort {
    std::string name;
    std::string description;
    bool operator==(const Win32ListedPort&) const = default;
};

// COM1 to COM32 and every port in HARDWARE\DEVICEMAP\SERIALCOMM, each opened, its line
// settings read, and closed again to see that it can be had, in natural order (COM2 before
// COM10). A port another program holds is left out.
std::vector<Win32ListedPort> listWin32Ports();

// The names HARDWARE\DEVICEMAP\SERIALCOMM lists ("COM3"), in the registry's order.
std::vector<std::string> registeredPortNames();

// The names worth probing: COM1 to COM32 and the registered ones, in natural order, each once.
std::vector<std::string> portCandidates(const std::vector<std::string>& registered);

}  // namespace corvid
