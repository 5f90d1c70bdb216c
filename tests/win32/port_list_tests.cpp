/*
 * Exercises the Windows port helpers: building the list of candidate COM names, the advice shown
 * when a port is refused, reading an FTDI latency timer from a registry bus key, turning port
 * names into device paths, and opening ports through Win32SerialPort. Most tests call pure
 * functions. The fixture builds a scratch registry tree under the current user in SetUp and
 * deletes it in TearDown, so each latency lookup searches the same three devices. The last test
 * opens every port listed on the machine it runs on, so its result depends on that machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/protocol/baud_rates.h"
#include "platform/port_facts.h"
#include "platform/win32/ftdi_latency.h"
#include "platform/win32/win32_port_list.h"
#include "platform/win32/win32_serial_port.h"

namespace corvid {
namespace {

TEST(Win32PortListTest, CandidatesAreTheFirst32PortsAndTheRegisteredOnesInNaturalOrder) {
    // Expected count: COM1 to COM32 make 32, and CNCA0 and COM40 make 34; COM10 and COM3 are
    // already among the 32.
    const auto names = portCandidates({"COM10", "COM40", "CNCA0", "COM3"});
    ASSERT_EQ(names.size(), 34u) << "COM10 and COM3 are not repeated";
    EXPECT_EQ(names.front(), "CNCA0");
    EXPECT_EQ(names[1], "COM1");
    // COM2 sorting ahead of COM10 shows the digits are compared as a number, not character by
    // character.
    EXPECT_EQ(names[2], "COM2") << "COM2 before COM10";
    EXPECT_EQ(names.back(), "COM40");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), naturalLess));
}

TEST(Win32PortListTest, ARefusedPortIsAdvisedInWindowsTermsNotLinuxGroups) {
    const std::string advice = deniedPortAdvice();
    // The advice must carry the Windows wording and none of the Linux remedies.
    EXPECT_NE(advice.find("another program has the port open"), std::string::npos) << advice;
    EXPECT_EQ(advice.find("dialout"), std::string::npos) << advice;
    EXPECT_EQ(advice.find("sudo"), std::string::npos) << advice;
}

// A made-up FTDIBUS key of the tests' own, under HKEY_CURRENT_USER, laid out as the driver's.
class MadeUpFtdiBus : public ::testing::Test {
  protected:
    // The path is relative to HKEY_CURRENT_USER and lies in the tests' own tree, so no real driver
    // key is read or changed.
    static constexpr const wchar_t* kBus = L"Software\\CorvidTests\\FTDIBUS";

    void SetUp() override {
        // Clears anything left by a run that never reached TearDown, so the bus holds exactly the
        // three devices below.
        RegDeleteTreeW(HKEY_CURRENT_USER, kBus);
        device(L"VID_0403+PID_6001+A1B2C3A", L"COM3", 16);
        device(L"VID_0403+PID_6015+D4E5F6A", L"COM7", 1);
        // Unplugged devices keep their keys; one without the value says nothing.
        device(L"VID_0403+PID_6010+G7H8I9A", L"COM9", std::nullopt);
        // A fatal failure in SetUp stops the test body from running, so the tests never search a
        // bus that is not open.
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kBus, 0, KEY_READ, &bus), ERROR_SUCCESS);
    }
    void TearDown() override {
        if (bus != nullptr) {
            RegCloseKey(bus);
        }
        // Deletes the parent key rather than just the bus, so nothing of the tests' tree is left;
        // the handle is closed first.
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\CorvidTests");
    }

    static void device(const std::wstring& name, const std::wstring& port,
                       std::optional<DWORD> latency_ms) {
        // Mirrors the layout the lookup searches: bus, device name, instance 0000, then Device
        // Parameters holding PortName and, optionally, LatencyTimer.
        const std::wstring path = std::wstring(kBus) + L"\\" + name + L"\\0000\\Device Parameters";
        HKEY key = nullptr;
        // A failed assert here returns from this helper only, and SetUp goes on to the next
        // device.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                       static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
        if (latency_ms) {
            RegSetValueExW(key, L"LatencyTimer", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&*latency_ms), sizeof(DWORD));
        }
        RegCloseKey(key);
    }

    HKEY bus = nullptr;
};

TEST_F(MadeUpFtdiBus, TheLatencyTimerIsThatOfTheDeviceWhosePortNameMatches) {
    EXPECT_EQ(ftdiLatencyTimer(bus, "COM3"), 16);
    // The match ignores case and strips the device namespace prefix before comparing.
    EXPECT_EQ(ftdiLatencyTimer(bus, "\\\\.\\com3"), 16) << "any case, the device path too";
    EXPECT_EQ(ftdiLatencyTimer(bus, "COM7"), 1);
    EXPECT_EQ(ftdiLatencyTimer(bus, "COM9"), std::nullopt) << "no value: nothing found";
    // Names must match whole, not by prefix.
    EXPECT_EQ(ftdiLatencyTimer(bus, "COM33"), std::nullopt) << "COM3 is not COM33";
    EXPECT_EQ(ftdiLatencyTimer(bus, "COM1"), std::nullopt);
}

TEST(Win32PortListTest, DevicePathsUseTheDeviceNamespace) {
    EXPECT_EQ(devicePathForPort("COM3"), L"\\\\.\\COM3");
    EXPECT_EQ(devicePathForPort("COM12"), L"\\\\.\\COM12");
    // A name that already carries the namespace prefix is not prefixed a second time.
    EXPECT_EQ(devicePathForPort("\\\\.\\COM12"), L"\\\\.\\COM12") << "kept as given";
}

TEST(Win32PortListTest, AMissingPortIsNotFoundWithTheSystemsText) {
    Win32SerialPort port;
    // COM199 is expected to be absent on any test machine, so opening it must fail as not found.
    const PortOpenResult result = port.open("COM199", 403200);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.failure, PortOpenResult::Failure::Open);
    EXPECT_TRUE(result.notFound) << result.reason;
    EXPECT_FALSE(result.permissionDenied);
    EXPECT_FALSE(result.reason.empty());
    EXPECT_NE(result.reason.back(), '\n') << "no line break from the system's text";
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(port.lost()) << "a port never opened is not lost";

    std::array<std::uint8_t, 4> buf{};
    EXPECT_EQ(port.readAvailable(buf), 0u);
    // If a closed port did wait, this line would stall for the full 5000 ms before returning 0.
    EXPECT_EQ(port.readWithin(buf, std::chrono::milliseconds(5000)), 0u) << "no wait when closed";
}

TEST(Win32PortListTest, EveryListedPortOpens) {
    // On a machine with no ports the loop does not run, and the test passes.
    for (const Win32ListedPort& listed : listWin32Ports()) {
        Win32SerialPort port;
        const PortOpenResult opened = port.open(listed.name, 9600);
        EXPECT_TRUE(opened.ok()) << listed.name << ": " << opened.reason;
    }
}

}  // namespace
}  // namespace corvid
