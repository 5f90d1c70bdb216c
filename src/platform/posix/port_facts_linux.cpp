/*
 * Gathers facts for diagnosing a serial port on Linux from device nodes, sysfs and procfs. Every
 * path is built from `SystemRoots`, so the same code reads any tree laid out like /dev, /sys and
 * /proc. `gatherPortFacts` lists the ttys present when the port is missing. Otherwise it records
 * the port's group, access rights, other processes holding it, whether it is a pseudo-terminal,
 * its stable by-id name and its USB adapter details. `readLatencyTimer` and `portsDeniedToUser`
 * reuse the same helpers for a port's latency timer and for ports this user may not open.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/protocol/baud_rates.h"
#include "platform/port_facts.h"

namespace corvid {
namespace fs = std::filesystem;
namespace {

// Returns an empty string when the file cannot be read. Trailing newlines, carriage returns and
// spaces are dropped, so "16\n" gives "16".
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// Resolves links and relative parts; on any error it returns the path unchanged, so later
// comparisons still have something to compare.
fs::path canonicalOrSelf(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    return error ? path : resolved;
}

// A bare name such as "ttyUSB0" becomes `roots.dev`/ttyUSB0; anything with a slash is taken as a
// path as given.
fs::path devicePathOf(const std::string& port, const SystemRoots& roots) {
    if (port.find('/') != std::string::npos) {
        return port;
    }
    return roots.dev / port;
}

// Falls back to the numeric group id as text when the group has no name.
std::string groupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// The stable names under /dev/serial/by-id, keyed by the device each points to.
std::string stableNameOf(const fs::path& device, const SystemRoots& roots) {
    // A missing by-id folder sets `error` and gives an empty loop, so the result is an empty
    // string.
    std::error_code error;
    const fs::path target = canonicalOrSelf(device);
    for (const fs::directory_entry& entry :
         fs::directory_iterator(roots.dev / "serial" / "by-id", error)) {
        if (canonicalOrSelf(entry.path()) == target) {
            return entry.path().string();
        }
    }
    return {};
}

// Every process but this one that has the device open, found through its descriptors. Without
// root only this user's processes can be looked into.
std::vector<PortHolder> holdersOf(const fs::path& device, const SystemRoots& roots) {
    // Each descriptor link is compared with both the resolved device and the path as given. Only
    // the first match in a process is counted, and processes whose fd folder cannot be read are
    // skipped.
    std::vector<PortHolder> holders;
    const fs::path target = canonicalOrSelf(device);
    const std::string self = std::to_string(getpid());
    std::error_code error;
    for (const fs::directory_entry& process : fs::directory_iterator(roots.proc, error)) {
        const std::string pid = process.path().filename().string();
        // Only folders named by digits alone are processes; this program itself is left out.
        if (pid.empty() || pid == self ||
            !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::error_code fdError;
        for (const fs::directory_entry& fd :
             fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            const fs::path link = fs::read_symlink(fd.path(), linkError);
            if (!linkError && (link == target || link == device)) {
                holders.push_back({std::stoi(pid), firstLine(process.path() / "comm")});
                break;
            }
        }
    }
    return holders;
}

// Returns `nullopt` when the tty has no device link, or when no folder within six levels has a
// vendor id.
std::optional<UsbAdapterFacts> usbAdapterOf(const fs::path& ttyDir) {
    std::error_code error;
    if (!fs::exists(ttyDir / "device", error)) {
        return std::nullopt;
    }
    // The USB device is a few levels above the tty's own device: the first with a vendor id.
    fs::path dir = canonicalOrSelf(ttyDir / "device");
    // Each step goes one folder up, stopping at six levels or at the root.
    for (int level = 0; level < 6 && !dir.empty() && dir != dir.root_path();
         ++level, dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", error)) {
            continue;
        }
        UsbAdapterFacts usb;
        usb.vendorId = firstLine(dir / "idVendor");
        usb.productId = firstLine(dir / "idProduct");
        usb.manufacturer = firstLine(dir / "manufacturer");
        usb.product = firstLine(dir / "product");
        usb.serialNumber = firstLine(dir / "serial");
        // The driver is that of the tty's own device, not of the USB device found above.
        const fs::path driver = fs::read_symlink(ttyDir / "device" / "driver", error);
        if (!error) {
            usb.driver = driver.filename().string();
        }
        return usb;
    }
    return std::nullopt;
}

// The serial ports the kernel has: ttys backed by a device, less the legacy UART slots that
// have no UART behind them.
std::vector<std::string> presentTtys(const SystemRoots& roots) {
    // A tty with no device link is skipped. A tty whose type file reads "0" has no UART behind it;
    // ttys without a type file are kept.
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& tty :
         fs::directory_iterator(roots.sys / "class" / "tty", error)) {
        std::error_code itemError;
        if (!fs::exists(tty.path() / "device", itemError)) {
            continue;
        }
        if (fs::exists(tty.path() / "type", itemError) && firstLine(tty.path() / "type") == "0") {
            continue;
        }
        names.push_back(tty.path().filename().string());
    }
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

}  // namespace

// Linux numbers the Unix 98 pseudo-terminals' follower ends with majors 136 to 143.
constexpr unsigned int kFirstPtyMajor = 136;
constexpr unsigned int kLastPtyMajor = 143;

// `stat` follows links, so a by-id name works. When the device is missing, `exists` stays false
// and `present` lists the ports that do exist, each with its stable name.
PortFacts gatherPortFacts(const std::string& port, const SystemRoots& roots) {
    PortFacts facts;
    const fs::path device = devicePathOf(port, roots);
    facts.devicePath = device.string();
    facts.runningAsRoot = geteuid() == 0;
    struct stat info = {};
    if (stat(device.c_str(), &info) != 0) {
        for (const std::string& name : presentTtys(roots)) {
            const fs::path path = roots.dev / name;
            facts.present.push_back({path.string(), stableNameOf(path, roots)});
        }
        return facts;
    }
    facts.exists = true;
    facts.group = groupName(info.st_gid);
    // `access` checks with the real user and group ids, for both reading and writing.
    facts.mayOpen = access(device.c_str(), R_OK | W_OK) == 0;
    facts.holders = holdersOf(device, roots);
    // Pseudo-terminal followers are character devices whose major number falls in 136 to 143.
    facts.pseudoTerminal = S_ISCHR(info.st_mode) && major(info.st_rdev) >= kFirstPtyMajor &&
                           major(info.st_rdev) <= kLastPtyMajor;
    facts.stableName = stableNameOf(device, roots);
    // The sysfs folder is keyed by the resolved device's name, so a by-id link finds ttyUSB0's
    // entry.
    facts.usb = usbAdapterOf(roots.sys / "class" / "tty" / canonicalOrSelf(device).filename());
    return facts;
}

std::optional<LatencyTimer> readLatencyTimer(const std::string& port, const SystemRoots& roots) {
    // The tty's own name: /dev/serial/by-id/... and other links lead to ttyUSB0.
    const std::string tty = canonicalOrSelf(devicePathOf(port, roots)).filename().string();
    // A path ending in "." or ".." or a separator gives no tty name to look up.
    if (tty.empty() || tty == "." || tty == "..") {
        return std::nullopt;
    }
    const std::string text =
        firstLine(roots.sys / "bus" / "usb-serial" / "devices" / tty / "latency_timer");
    // A few digits: anything else is no timer this code understands.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // At most three digits reach `stoi`, so it cannot overflow; "16" gives 16 ms.
    return LatencyTimer{.ms = std::stoi(text), .source = LatencyTimer::Source::Sysfs};
}

// Only `EACCES` counts as denied; ports that cannot be stat'ed, or that fail `access` for other
// reasons, are left out.
std::vector<DeniedPort> portsDeniedToUser(const SystemRoots& roots) {
    std::vector<DeniedPort> denied;
    for (const std::string& name : presentTtys(roots)) {
        const fs::path path = roots.dev / name;
        struct stat info = {};
        if (stat(path.c_str(), &info) != 0) {
            continue;
        }
        if (access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
            denied.push_back({path.string(), groupName(info.st_gid)});
        }
    }
    return denied;
}

}  // namespace corvid
