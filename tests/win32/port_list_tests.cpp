#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "core/protocol/baud_rates.h"
#include "platform/port_facts.h"
#include "platform/win32/win32_port_list.h"
#include "platform/win32/win32_serial_port.h"

namespace corvid {
namespace {

TEST(Win32PortListTest, CandidatesAreTheFirst32PortsAndTheRegisteredOnesInNaturalOrder) {
    const auto names = portCandidates({"COM10", "COM40", "CNCA0", "COM3"});
    ASSERT_EQ(names.size(), 34u) << "COM10 and COM3 are not repeated";
    EXPECT_EQ(names.front(), "CNCA0");
    EXPECT_EQ(names[1], "COM1");
    EXPECT_EQ(names[2], "COM2") << "COM2 before COM10";
    EXPECT_EQ(names.back(), "COM40");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), naturalLess));
}

TEST(Win32PortListTest, ARefusedPortIsAdvisedInWindowsTermsNotLinuxGroups) {
    const std::string advice = deniedPortAdvice();
    EXPECT_NE(advice.find("another program has the port open"), std::string::npos) << advice;
    EXPECT_EQ(advice.find("dialout"), std::string::npos) << advice;
    EXPECT_EQ(advice.find("sudo"), std::string::npos) << advice;
}

TEST(Win32PortListTest, DevicePathsUseTheDeviceNamespace) {
    EXPECT_EQ(devicePathForPort("COM3"), L"\\\\.\\COM3");
    EXPECT_EQ(devicePathForPort("COM12"), L"\\\\.\\COM12");
    EXPECT_EQ(devicePathForPort("\\\\.\\COM12"), L"\\\\.\\COM12") << "kept as given";
}

TEST(Win32PortListTest, AMissingPortIsNotFoundWithTheSystemsText) {
    Win32SerialPort port;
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
    EXPECT_EQ(port.readWithin(buf, std::chrono::milliseconds(5000)), 0u) << "no wait when closed";
}

TEST(Win32PortListTest, EveryListedPortOpens) {
    for (const Win32ListedPort& listed : listWin32Ports()) {
        Win32SerialPort port;
        const PortOpenResult opened = port.open(listed.name, 9600);
        EXPECT_TRUE(opened.ok()) << listed.name << ": " << opened.reason;
    }
}

}  // namespace
}  // namespace corvid
