/*
 * Tests LowLatencyRequest against FakeDriver, a driver that keeps flags in memory. FakeDriver can
 * fail its read or write with a chosen error, or take a write while keeping the low-latency bit as
 * it was. Each case calls ask once and restore twice, then checks the answer, its reason, every
 * flags write and the flags left behind; the second restore must write nothing. A second test
 * checks that an ask after a restore starts again from the restored flags.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/serial_driver.h"

namespace corvid {
namespace {

// The bit the fake reports as its low-latency flag, and one other bit that must come through every
// write unchanged.
constexpr std::uint32_t kLowLatency = 0x2000;
constexpr std::uint32_t kOther = 0x0040;
// Every call must be made with this descriptor.
constexpr int kFd = 7;

// A driver that keeps its flags and answers as told; every flags write is kept.
class FakeDriver final : public SerialDriver {
  public:
    std::uint32_t flags = 0;
    int readError = 0;
    int writeError = 0;
    // Takes a write but keeps the low-latency flag as it was.
    bool dropsTheFlag = false;
    std::vector<std::uint32_t> written;

    // On error, out is left untouched and the error code comes back; 0 means success.
    int readFlags(int fd, std::uint32_t& out) override {
        EXPECT_EQ(fd, kFd);
        if (readError == 0) {
            out = flags;
        }
        return readError;
    }
    int writeFlags(int fd, std::uint32_t wanted) override {
        EXPECT_EQ(fd, kFd);
        if (writeError != 0) {
            return writeError;
        }
        written.push_back(wanted);
        // With dropsTheFlag, asking for kOther | kLowLatency while flags are kOther leaves kOther,
        // so the driver reports success but the flag never comes on.
        flags = dropsTheFlag ? (wanted & ~kLowLatency) | (flags & kLowLatency) : wanted;
        return 0;
    }
    std::uint32_t lowLatencyFlag() const override { return kLowLatency; }
    std::optional<std::int32_t> baudRate(int) override { return std::nullopt; }
};

TEST(LowLatencyRequest, AsksOnceAndPutsTheFlagsBackAtClose) {
    using State = LowLatencyAnswer::State;
    struct Row {
        const char* what;
        std::uint32_t flags;
        int readError;
        int writeError;
        bool dropsTheFlag;
        State answer;
        std::string reason;
        // Every write, the request's and the close's.
        std::vector<std::uint32_t> written;
        std::uint32_t flagsAfterClose;
    };
    // One row a case, its columns in the order of Row.
    // clang-format off
    const std::vector<Row> rows = {
        {"granted: only the flag is added, the others are kept and restored",
         kOther, 0, 0, false, State::Granted, "", {kOther | kLowLatency, kOther}, kOther},
        {"already on: nothing written, nothing to put back",
         kOther | kLowLatency, 0, 0, false, State::AlreadyOn, "", {}, kOther | kLowLatency},
        {"a pseudo-terminal has no serial flags",
         0, ENOTTY, 0, false, State::Refused, std::strerror(ENOTTY), {}, 0},
        {"a driver that refuses the change",
         kOther, 0, EINVAL, false, State::Refused, std::strerror(EINVAL), {}, kOther},
        {"a driver that takes the call but not the flag",
         kOther, 0, 0, true, State::Refused, "the driver took the request but kept its mode",
         {kOther | kLowLatency}, kOther},
    };
    // clang-format on
    for (const Row& row : rows) {
        FakeDriver driver;
        driver.flags = row.flags;
        driver.readError = row.readError;
        driver.writeError = row.writeError;
        driver.dropsTheFlag = row.dropsTheFlag;
        LowLatencyRequest request(driver);
        const LowLatencyAnswer answer = request.ask(kFd);
        EXPECT_EQ(answer.state, row.answer) << row.what;
        EXPECT_EQ(answer.reason, row.reason) << row.what;
        request.restore(kFd);
        request.restore(kFd);
        // A granted row writes twice, the request (kOther | kLowLatency) and then the restore
        // (kOther); the repeat restore adds nothing.
        EXPECT_EQ(driver.written, row.written) << row.what << " (a second close writes nothing)";
        EXPECT_EQ(driver.flags, row.flagsAfterClose) << row.what;
    }
}

TEST(LowLatencyRequest, AReopenRestoresTheFlagsOfTheFirstOpenOnly) {
    FakeDriver driver;
    driver.flags = kOther;
    LowLatencyRequest request(driver);
    ASSERT_EQ(request.ask(kFd).state, LowLatencyAnswer::State::Granted);
    request.restore(kFd);
    // The next open finds the flags as they were and asks again.
    ASSERT_EQ(request.ask(kFd).state, LowLatencyAnswer::State::Granted);
    request.restore(kFd);
    EXPECT_EQ(driver.flags, kOther);
    // Two asks and two restores, one write each.
    EXPECT_EQ(driver.written.size(), 4u);
}

}  // namespace
}  // namespace corvid
