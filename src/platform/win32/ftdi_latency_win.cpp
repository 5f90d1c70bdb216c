/*
 * Finds an FTDI device's LatencyTimer by walking the driver's registry tree two levels deep,
 * device then instance, and reading each instance's Device Parameters until one whose PortName
 * matches the asked-for port turns up. Key wraps each opened registry key so every early return
 * closes what it opened. readLatencyTimer opens the system's FTDIBUS key and hands it to
 * ftdiLatencyTimer, which the tests can call with a key of their own.
 */
#include <windows.h>

#include <array>
#include <cwctype>

#include "platform/port_facts.h"
#include "platform/win32/ftdi_latency.h"
#include "platform/win32/win32_text.h"

namespace corvid {
namespace {

// PortName holds the bare name, so these four characters are stripped first: a port given as
// \\.\COM3 is matched as COM3.
constexpr const char* kDevicePrefix = "\\\\.\\";
// The driver takes 1 to 255 ms.
constexpr DWORD kLongestLatency_ms = 255;

// A key opened for reading, closed when it goes.
class Key {
  public:
    Key(HKEY parent, const std::wstring& name) {
        if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            key = nullptr;
        }
    }
    ~Key() {
        if (key != nullptr) {
            RegCloseKey(key);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key; }

    // The name of the subkey at `index`; empty when there is none.
    std::wstring subkey(DWORD index) const {
        // 256 wide characters hold the longest registry key name of 255 plus its terminator; any
        // failure, the end of the list included, gives an empty name, which the callers take as
        // the end.
        std::array<wchar_t, 256> name{};
        DWORD length = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            return {};
        }
        return std::wstring(name.data(), length);
    }

  private:
    HKEY key = nullptr;
};

bool sameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(a[i]) != std::towupper(b[i])) {
            return false;
        }
    }
    return true;
}

std::wstring portNameOf(HKEY parameters) {
    std::array<wchar_t, 64> value{};
    DWORD type = 0;
    // One wide character less than the buffer is offered, so a stored value lacking its terminator
    // still ends in the zero the array was filled with.
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t) - sizeof(wchar_t));
    if (RegQueryValueExW(parameters, L"PortName", nullptr, &type,
                         reinterpret_cast<BYTE*>(value.data()), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return std::wstring(value.data());
}

std::optional<std::int32_t> latencyOf(HKEY parameters) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof value;
    if (RegQueryValueExW(parameters, L"LatencyTimer", nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD || bytes != sizeof value || value > kLongestLatency_ms) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::int32_t> ftdiLatencyTimer(HKEY ftdiBus, const std::string& port) {
    const std::wstring wanted = toUtf16(port.starts_with(kDevicePrefix) ? port.substr(4) : port);
    if (wanted.empty()) {
        return std::nullopt;
    }
    // A machine holds a few dozen devices at most; the bound only guards a damaged registry.
    constexpr DWORD kMostKeys = 4096;
    // An empty subkey name opens a second handle to the same key, which Key then closes, leaving
    // the caller's handle open.
    const Key bus(ftdiBus, L"");
    if (bus.get() == nullptr) {
        return std::nullopt;
    }
    for (DWORD d = 0; d < kMostKeys; ++d) {
        const std::wstring deviceName = bus.subkey(d);
        if (deviceName.empty()) {
            break;
        }
        const Key device(bus.get(), deviceName);
        for (DWORD i = 0; device.get() != nullptr && i < kMostKeys; ++i) {
            const std::wstring instanceName = device.subkey(i);
            if (instanceName.empty()) {
                break;
            }
            const Key parameters(device.get(), instanceName + L"\\Device Parameters");
            // The comparison ignores case, so com3 matches COM3; the first instance holding the
            // port decides, and its latency is returned even when missing, without searching
            // further.
            if (parameters.get() != nullptr && sameName(portNameOf(parameters.get()), wanted)) {
                return latencyOf(parameters.get());
            }
        }
    }
    return std::nullopt;
}

std::optional<LatencyTimer> readLatencyTimer(const std::string& port, const SystemRoots&) {
    const Key bus(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS");
    if (bus.get() == nullptr) {
        return std::nullopt;
    }
    if (const std::optional<std::int32_t> ms = ftdiLatencyTimer(bus.get(), port)) {
        return LatencyTimer{.ms = *ms, .source = LatencyTimer::Source::FtdiRegistry};
    }
    return std::nullopt;
}

}  // namespace corvid
