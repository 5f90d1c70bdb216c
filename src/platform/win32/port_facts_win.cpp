#include <windows.h>

#include <string>

#include "platform/port_facts.h"
#include "platform/win32/win32_text.h"

namespace corvid {
namespace {

constexpr const char* kDevicePrefix = "\\\\.\\";

enum class Probe { Free, Missing, Busy, Other };

// Opens the port the way the server does (exclusive) and closes it at once. A port that
// another program holds refuses with "access denied".
Probe probe(const std::string& devicePath) {
    const HANDLE handle = CreateFileW(toUtf16(devicePath).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return Probe::Free;
    }
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return Probe::Missing;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return Probe::Busy;
        default:
            return Probe::Other;
    }
}

}  // namespace

PortFacts gatherPortFacts(const std::string& port, const SystemRoots&) {
    PortFacts facts;
    facts.devicePath = port.starts_with(kDevicePrefix) ? port : kDevicePrefix + port;
    const Probe result = probe(facts.devicePath);
    facts.exists = result != Probe::Missing;
    facts.busy = result == Probe::Busy;
    if (!facts.exists) {
        for (int number = 1; number <= 256; ++number) {
            const std::string name = "COM" + std::to_string(number);
            if (probe(kDevicePrefix + name) != Probe::Missing) {
                facts.present.push_back({name, {}});
            }
        }
    }
    return facts;
}

// Windows gives serial ports to every user alike; there is no group to join.
std::vector<DeniedPort> portsDeniedToUser(const SystemRoots&) {
    return {};
}

}  // namespace corvid
