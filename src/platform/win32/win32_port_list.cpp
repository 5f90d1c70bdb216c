/*
 * Lists the COM ports that can be served now. Candidates are COM1 through COM32 plus every name in
 * the registry's SERIALCOMM map, merged and deduplicated. Each is kept only if it opens
 * exclusively and answers GetCommState. It then gets the friendly name the Ports device class
 * gives it, or an empty one.
 */
#include "platform/win32/win32_port_list.h"

#include <windows.h>
// After windows.h:
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <map>

#include "core/protocol/baud_rates.h"
#include "platform/win32/win32_serial_port.h"
#include "platform/win32/win32_text.h"

namespace corvid {

namespace {

// These ports are tried even when the registry does not list them.
constexpr int kProbedPorts = 32;

// The adapters' friendly names by port name, from the Ports device class.
std::map<std::string, std::string> friendlyNames() {
    std::map<std::string, std::string> names;
    HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        return names;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // The loop ends when SetupDiEnumDeviceInfo reports no device at the index.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        wchar_t portName[64] = {};
        // One wchar_t short of the buffer, so the zeroed last character stays a terminator even
        // when the stored value has none: 64 characters allow 126 bytes.
        DWORD bytes = sizeof portName - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS status = RegQueryValueExW(key, L"PortName", nullptr, &type,
                                                reinterpret_cast<BYTE*>(portName), &bytes);
        RegCloseKey(key);
        // A port name that is missing or not a plain string skips the device; such a port can
        // still be listed, with an empty friendly name.
        if (status != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        wchar_t friendly[256] = {};
        if (SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, nullptr,
                                              reinterpret_cast<BYTE*>(friendly),
                                              sizeof friendly - sizeof(wchar_t), nullptr)) {
            names[toUtf8(portName)] = toUtf8(friendly);
        }
    }
    SetupDiDestroyDeviceInfoList(devices);
    return names;
}

// Opens and reads the line settings, as serving would: a device whose far end has gone may
// still open (Wine does this) but refuses its settings.
bool opensNow(const std::string& name) {
    // Share mode 0 asks for the port alone, so a port another program holds fails here and is left
    // out of the list.
    HANDLE probe = CreateFileW(devicePathForPort(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const bool serial = GetCommState(probe, &dcb) != FALSE;
    CloseHandle(probe);
    return serial;
}

}  // namespace

std::vector<std::string> registeredPortNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256] = {};
        DWORD valueChars = 255;
        wchar_t data[256] = {};
        DWORD dataBytes = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key, i, valueName, &valueChars, nullptr, &type,
                                             reinterpret_cast<BYTE*>(data), &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        // Other failures, such as a value too long for the buffers, skip that value, and the
        // enumeration goes on with the next index.
        if (status == ERROR_SUCCESS && type == REG_SZ && data[0] != L'\0') {
            names.push_back(toUtf8(data));
        }
    }
    RegCloseKey(key);
    return names;
}

std::vector<std::string> portCandidates(const std::vector<std::string>& registered) {
    std::vector<std::string> names;
    for (int i = 1; i <= kProbedPorts; ++i) {
        names.push_back("COM" + std::to_string(i));
    }
    names.insert(names.end(), registered.begin(), registered.end());
    // unique drops only adjacent equal names, so it must come after the sort; a registered COM3
    // then appears once.
    std::sort(names.begin(), names.end(), naturalLess);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<Win32ListedPort> listWin32Ports() {
    const std::map<std::string, std::string> friendly = friendlyNames();
    std::vector<Win32ListedPort> ports;
    for (const std::string& name : portCandidates(registeredPortNames())) {
        if (!opensNow(name)) {
            continue;
        }
        const auto found = friendly.find(name);
        ports.push_back({name, found == friendly.end() ? std::string() : found->second});
    }
    return ports;
}

}  // namespace corvid
