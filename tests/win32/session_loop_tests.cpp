// The Win32 loop adapter of the serving session: timers armed only when the session has
// something due, arrivals taken from an event, a lost port retried on the session's clock.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/display/drive_display.h"
#include "core/session/serving_session.h"
#include "frontend/win32/win32_session_loop.h"
#include "scripted_device.h"

namespace corvid::win32 {
namespace {

using namespace std::chrono_literals;

// Drops port errors so the loop tests stay silent.
class NoEvents final : public SessionEvents {
  public:
    void showPortError(std::string_view) override {}
};

// Arrivals signalled by hand; counts how often the loop asked to watch again.
class HandArrivals final : public ArrivalWatch {
  public:
    // The event is an auto-reset event, so one wait consumes each SetEvent. It is closed when the
    // fixture goes away.
    ~HandArrivals() override { ::CloseHandle(event); }
    void* arrivalEvent() override { return event; }
    void watchArrivals() override { ++watches; }
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    int watches = 0;
};

struct LoopFixture {
    // Members are declared in dependency order, so the clock, line, device, events, arrivals and
    // now exist before session and loop take references to them. lowLatency goes both to the
    // session options and to the loop.
    explicit LoopFixture(SessionLoop::Kind kind, bool lowLatency = false)
        : session(device, display, events, [this] { return now; },
                  {.syncWrites = false, .lowLatency = lowLatency}),
          loop(session, &arrivals, kind, lowLatency) {
        // The port is opened without reporting failures and the session started, then settled, so
        // each test begins at rest with no timer armed.
        session.openPort("COM5", 460800, FailureReport::Silent);
        session.start();
        settle();
    }
    // Quiet ticks until the session comes to rest.
    void settle() {
        // Each pass advances the session clock by 10 ms and fires the timer. The cap of 1000
        // passes bounds this at ten seconds of session time if the session never comes to rest.
        for (int i = 0; i < 1000 && loop.armedWait(); ++i) {
            now += 10ms;
            loop.onTimer();
        }
    }
    testing::FakeClock clock;
    testing::ScriptedPort line{clock};
    testing::ScriptedDevice device{line};
    NullDisplay display;
    NoEvents events;
    HandArrivals arrivals;
    ServingSession::Time now{};
    ServingSession session;
    SessionLoop loop;
};

TEST(SessionLoop, AtRestNoTimerIsArmedAnArrivalStartsTheTickWhichStopsAgainWhenQuiet) {
    // Both loop kinds must behave the same at rest and after an arrival.
    for (const SessionLoop::Kind kind : {SessionLoop::Kind::Window, SessionLoop::Kind::Console}) {
        SCOPED_TRACE(kind == SessionLoop::Kind::Window ? "window" : "console");
        LoopFixture f(kind);
        EXPECT_FALSE(f.loop.armedWait()) << "nothing is due at rest";

        f.loop.onArrival();
        ASSERT_TRUE(f.loop.armedWait()) << "an arrival starts the tick";
        EXPECT_LE(*f.loop.armedWait(), 10ms);
        EXPECT_EQ(f.arrivals.watches, 0) << "the tick reads the port; no watch meanwhile";
        f.settle();
        EXPECT_FALSE(f.loop.armedWait()) << "the tick stops once the line is quiet";
        EXPECT_EQ(f.arrivals.watches, 1) << "at rest the arrivals are watched again";
    }
}

// Here each onArrival asks to watch again at once, even while the tick runs, so two arrivals give
// two watches. Without low latency the count stays 0 until the session rests.
TEST(SessionLoop, WithLowLatencyTheArrivalsAreWatchedWhileTheTickRuns) {
    LoopFixture f(SessionLoop::Kind::Console, true);
    f.loop.onArrival();
    f.loop.onArrival();
    EXPECT_EQ(f.arrivals.watches, 2);
}

// After the device is pulled, the arrival's read finds the loss. The session closes the port and
// the only thing armed is the retry.
TEST(SessionLoop, ALostPortIsClosedAndTriedAgainOnceASecondUntilItIsBack) {
    LoopFixture f(SessionLoop::Kind::Window);
    f.device.pullOut();
    f.loop.onArrival();
    EXPECT_FALSE(f.device.isOpen());
    ASSERT_TRUE(f.loop.armedWait());
    EXPECT_EQ(*f.loop.armedWait(), 1000ms) << "the retry is a second away";

    // Opens of the ports named here fail, so this retry fails and another is armed.
    f.device.failing = {"COM5"};
    f.now += 1000ms;
    f.loop.onTimer();
    EXPECT_FALSE(f.device.isOpen());
    ASSERT_TRUE(f.loop.armedWait()) << "a failed retry is tried again";

    f.device.failing.clear();
    // Advancing by exactly the armed wait makes the timer fire when the retry is due.
    f.now += *f.loop.armedWait();
    f.loop.onTimer();
    EXPECT_TRUE(f.device.isOpen());
    EXPECT_EQ(f.device.opens.back(), (testing::ScriptedDevice::Open{"COM5", 460800}));
}

TEST(SessionLoop, TheConsoleLoopServesArrivalsUntilItsStopEvent) {
    LoopFixture f(SessionLoop::Kind::Console);
    // A manual-reset event, so it stays signalled after the loop's wait has seen it.
    const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The arrival starts the tick, which asks to stop.
    ::SetEvent(f.arrivals.event);
    // The wake handler rearms the loop and, once the session ticks, signals stop. The test expects
    // run to return true after leaving on that event.
    f.session.setWakeHandler([&] {
        f.loop.rearm();
        if (f.session.ticking()) {
            ::SetEvent(stop);
        }
    });
    EXPECT_TRUE(f.loop.run(stop));
    EXPECT_TRUE(f.session.ticking()) << "the arrival was taken and started the tick";
    ::CloseHandle(stop);
}

TEST(SessionLoop, TheWindowLoopHearsAnArrivalThroughItsMessages) {
    LoopFixture f(SessionLoop::Kind::Window);
    ::SetEvent(f.arrivals.event);
    // A system thread posts the arrival; generous time for it under a busy emulator.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Pumps messages in waits of at most 100 ms until the session ticks or ten seconds pass on the
    // steady clock.
    while (!f.session.ticking() && std::chrono::steady_clock::now() < deadline) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG message{};
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::DispatchMessageW(&message);
        }
    }
    EXPECT_TRUE(f.session.ticking());
}

// The control page's requests reach the console loop this way: run on the loop's thread, in
// the order posted, while the loop waits for nothing else.
TEST(SessionLoop, WorkPostedFromAnotherThreadRunsOnTheConsoleLoopsThreadInOrder) {
    LoopFixture f(SessionLoop::Kind::Console);
    std::string error;
    // make reports failure through error, so the assertion message carries the reason.
    const auto work = Win32Dispatch::make(Win32Dispatch::Loop::Handles, error);
    ASSERT_TRUE(work) << error;
    const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The loop runs on the test thread; each posted item's thread is compared with this one.
    const DWORD loopThread = ::GetCurrentThreadId();
    std::vector<int> ran;
    std::vector<DWORD> threads;
    const SessionDispatch dispatch = work->dispatch();
    // ran and threads are written only by work that runs on the loop's thread, and they are read
    // after the join.
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            dispatch([&, i] {
                ran.push_back(i);
                threads.push_back(::GetCurrentThreadId());
                if (i == 2) {
                    ::SetEvent(stop);
                }
            });
        }
    });
    // run is handed the dispatcher, so it waits on the dispatcher's handles as well as stop. The
    // third posted item sets stop, which ends the run.
    EXPECT_TRUE(f.loop.run(stop, work.get()));
    poster.join();
    ::CloseHandle(stop);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    for (const DWORD thread : threads) {
        EXPECT_EQ(thread, loopThread) << "work runs on the loop's thread, never the poster's";
    }
}

}  // namespace
}  // namespace corvid::win32
