/*
 * Tests the Win32 Serving wrapper against a fake device, with a clock the test moves by hand and a
 * sink that collects the notes Serving writes. ServingFixture builds Serving over the fake device,
 * a null display, an event counter and a lost-port policy. Serving reads the fixture's `now`
 * through a lambda, so a test passes time by advancing `now` and then calling tick(). The tests
 * cover reopening to a new port, the Close and ReopenEverySecond policies for a lost port, a
 * deliberate close cancelling retries, and a raised port error reaching the events once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/display/drive_display.h"
#include "core/protocol/service_events.h"
#include "fake_device.h"
#include "frontend/win32/win32_serving.h"

namespace corvid::win32 {
namespace {

using namespace std::chrono_literals;

// Counts port errors instead of showing them, so a test can check how often an error reached the
// events.
class QuietEvents final : public ServiceEvents {
  public:
    void showPortError(std::string_view) override { ++portErrors; }
    int portErrors = 0;
};

struct ServingFixture {
    // serving is declared last, so the device, display, events, notes and now are all constructed
    // before it takes references to them and to the lambdas that capture this.
    explicit ServingFixture(LostPortPolicy policy)
        : serving(
              device, display, events, policy,
              [this](const std::string& line) { notes.push_back(line); }, [this] { return now; }) {}

    FakeDevice device;
    NullDisplay display;
    QuietEvents events;
    std::vector<std::string> notes;
    // Starts at the clock's default value; tests move it forward by hand to reach or miss retry
    // deadlines.
    ReconnectSchedule::Time now{};
    Serving serving;
};

TEST(Serving, OpeningClosesAnyOpenPortFirstAndOpensTheNamedPortAtTheRate) {
    ServingFixture f(LostPortPolicy::Close);
    ASSERT_TRUE(f.serving.openPort("COM3", 403200).ok());
    // COM4 is opened while COM3 is still open, at a different rate; the fake device records each
    // open as "name@rate".
    ASSERT_TRUE(f.serving.openPort("COM4", 9600).ok());
    EXPECT_EQ(f.device.opens, (std::vector<std::string>{"COM3@403200", "COM4@9600"}));
    EXPECT_EQ(f.device.closes, 2) << "each open passes through the closed state";
}

TEST(Serving, TheWindowClosesALostPortAndLeavesReopeningToTheOperator) {
    ServingFixture f(LostPortPolicy::Close);
    ASSERT_TRUE(f.serving.openPort("COM3", 403200).ok());
    f.device.failed = true;
    f.serving.tick();
    EXPECT_FALSE(f.device.isOpen()) << "a lost port is closed at the next tick";
    // Ten seconds is far past any one-second retry, yet the Close policy still makes no attempt.
    f.now += 10s;
    f.serving.tick();
    EXPECT_EQ(f.device.opens.size(), 1u) << "the window never reopens on its own";
    EXPECT_TRUE(f.notes.empty());
}

TEST(Serving, TheHeadlessServerTriesALostPortOnceASecondUntilItIsBack) {
    ServingFixture f(LostPortPolicy::ReopenEverySecond);
    ASSERT_TRUE(f.serving.openPort("COM3", 230400).ok());
    f.device.failed = true;
    // Every reopen attempt fails until this is set back to true.
    f.device.opensSucceed = false;
    f.serving.tick();
    EXPECT_FALSE(f.device.isOpen());
    ASSERT_EQ(f.notes.size(), 1u);
    EXPECT_EQ(f.notes[0],
              "lost port \"COM3\": it failed or went away; trying to open it again every second");

    // Trace: loss at 0 ms; at 999 ms nothing is due; at 1000 ms the first attempt runs and fails;
    // at 1500 ms the next attempt is still 500 ms away; at 2000 ms it succeeds.
    f.now += 999ms;
    f.serving.tick();
    EXPECT_EQ(f.device.opens.size(), 1u) << "no attempt before a second has passed";
    f.now += 1ms;
    f.serving.tick();
    EXPECT_EQ(f.device.opens.size(), 2u) << "the first attempt a second after the loss";
    f.now += 500ms;
    f.serving.tick();
    EXPECT_EQ(f.device.opens.size(), 2u) << "a failed attempt waits another second";

    f.device.opensSucceed = true;
    f.now += 500ms;
    f.serving.tick();
    EXPECT_EQ(f.device.opens.back(), "COM3@230400") << "the same port at the same rate";
    EXPECT_TRUE(f.device.isOpen());
    EXPECT_EQ(f.notes.back(), "port \"COM3\" is back; serving again");
    f.now += 5s;
    f.serving.tick();
    EXPECT_EQ(f.device.opens.size(), 3u) << "no more attempts once it is back";
}

TEST(Serving, ClosingThePortOnPurposeStopsTheRetries) {
    ServingFixture f(LostPortPolicy::ReopenEverySecond);
    ASSERT_TRUE(f.serving.openPort("COM3", 403200).ok());
    f.device.failed = true;
    f.serving.tick();
    f.serving.closePort();
    f.now += 5s;
    f.serving.tick();
    EXPECT_EQ(f.device.opens.size(), 1u);
}

// raisePortError only queues the error. The first tick shows it and the second finds nothing new.
TEST(Serving, APortErrorIsShownOnceAtTheNextTick) {
    ServingFixture f(LostPortPolicy::Close);
    f.serving.raisePortError();
    f.serving.tick();
    f.serving.tick();
    EXPECT_EQ(f.events.portErrors, 1);
}

}  // namespace
}  // namespace corvid::win32
