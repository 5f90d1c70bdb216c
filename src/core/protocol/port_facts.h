#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/serial_device.h"

namespace corvid {

// A process that holds a port open.
struct PortHolder {
    std::int32_t pid = 0;
    std::string command;
};

// What the system says about a USB serial adapter.
struct UsbAdapterFacts {
    std::string vendorId;
    std::string productId;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    // The kernel driver, "ftdi_sio" for an FTDI adapter.
    std::string driver;
};

// An adapter's latency timer: how long it holds the bytes it received before handing a short
// packet of them on. Where it was read says how it is changed.
struct LatencyTimer {
    enum class Source : std::uint8_t {
        // Linux: the driver's latency_timer in sysfs, changed by a udev rule.
        Sysfs,
        // Windows: the FTDI driver's LatencyTimer in the port's registry key, changed in the
        // port's Advanced settings.
        FtdiRegistry,
    };
    std::int32_t ms = 0;
    Source source = Source::Sysfs;
    bool operator==(const LatencyTimer&) const = default;
};

// What the adapter does with the port open for serving, read back after the open.
struct OpenedPortFacts {
    LowLatencyAnswer lowLatency;
    std::optional<std::int32_t> driverBaudRate;
    std::optional<LatencyTimer> latencyTimer;
};

// A port that is present, for the list shown when the asked one is missing.
struct PresentPort {
    std::string devicePath;
    // The name that stays the same across reboots and replugging, where there is one.
    std::string stableName;
};

// A port present that this user may not open, with the group that gives access.
struct DeniedPort {
    std::string devicePath;
    std::string group;
};

// Everything the platform could find out about a port without opening it. Each platform
// fills what it can; what it cannot tell stays at its default.
struct PortFacts {
    // The path actually looked at: "/dev/ttyUSB0" for "ttyUSB0", "\\.\COM3" for "COM3".
    std::string devicePath;
    bool exists = false;
    // False when this user lacks read and write access to the device.
    bool mayOpen = true;
    // The device's group, the one to join for access; empty where the platform has none.
    std::string group;
    bool runningAsRoot = false;
    // Known to be open elsewhere even when no holder could be named (Windows).
    bool busy = false;
    std::vector<PortHolder> holders;
    // A pseudo-terminal's follower end: its leader (an emulator, socat) is held open elsewhere.
    bool pseudoTerminal = false;
    std::optional<UsbAdapterFacts> usb;
    std::string stableName;
    // Filled when the port does not exist.
    std::vector<PresentPort> present;
};

}  // namespace corvid
