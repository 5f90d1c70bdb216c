// Work handed to the session's thread from other threads, as the control page hands it: it runs
// on that thread alone, in order, only when that thread's loop gets to it.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32_dispatch.h"

namespace corvid {
namespace {

// Each of the 200 pieces is numbered, so any reordering or any run on the wrong thread shows at a
// specific index in expectRanHereInOrder.
constexpr int kWorks = 200;

// Hands `kWorks` numbered pieces of work over from another thread; each records its number
// and the thread it ran on.
struct Recorded {
    // `order` and `threads` are appended together, so index n of each describes the nth piece that
    // ran.
    std::vector<int> order;
    std::vector<DWORD> threads;
};

// Joining before return means every dispatch call has been made by the time the test inspects
// `recorded`. The work itself touches the vectors without a lock, and the tests expect it to run
// only on the test's own thread.
void handOverFromAnotherThread(const SessionDispatch& dispatch, Recorded& recorded) {
    std::thread other([&] {
        for (int n = 0; n < kWorks; ++n) {
            // `n` is copied into the work because the loop variable has moved on by the time the
            // loop runs it.
            dispatch([&recorded, n] {
                recorded.order.push_back(n);
                recorded.threads.push_back(::GetCurrentThreadId());
            });
        }
    });
    other.join();
}

void expectRanHereInOrder(const Recorded& recorded, const char* loop) {
    // The size is asserted first, so the indexing below stays within the vectors; on a mismatch
    // the function returns.
    ASSERT_EQ(recorded.order.size(), static_cast<std::size_t>(kWorks)) << loop;
    for (int n = 0; n < kWorks; ++n) {
        EXPECT_EQ(recorded.order[n], n) << loop << ": work " << n << " out of order";
        EXPECT_EQ(recorded.threads[n], ::GetCurrentThreadId())
            << loop << ": work " << n << " ran on another thread";
    }
}

TEST(Win32DispatchTest, AWaitLoopRunsTheWorkOnItsOwnThreadInOrder) {
    std::string error;
    // With the Handles loop the test plays the loop itself: it waits on workEvent() and then calls
    // runWaiting().
    const auto work = Win32Dispatch::make(Win32Dispatch::Loop::Handles, error);
    ASSERT_TRUE(work) << error;
    Recorded recorded;
    handOverFromAnotherThread(work->dispatch(), recorded);
    EXPECT_TRUE(recorded.order.empty()) << "nothing runs before the loop takes it";
    ASSERT_EQ(::WaitForSingleObject(work->workEvent(), 5000), WAIT_OBJECT_0)
        << "the event says work is waiting";
    work->runWaiting();
    expectRanHereInOrder(recorded, "wait loop");
    // Once runWaiting() has drained the queue, the event is no longer signalled, so a zero-timeout
    // wait times out.
    EXPECT_EQ(::WaitForSingleObject(work->workEvent(), 0), WAIT_TIMEOUT)
        << "nothing left: the loop is not woken again";
}

TEST(Win32DispatchTest, AMessageLoopRunsTheWorkOnItsOwnThreadInOrder) {
    std::string error;
    const auto work = Win32Dispatch::make(Win32Dispatch::Loop::Messages, error);
    ASSERT_TRUE(work) << error;
    Recorded recorded;
    handOverFromAnotherThread(work->dispatch(), recorded);
    EXPECT_TRUE(recorded.order.empty()) << "nothing runs before the loop takes it";
    // With the Messages loop the work reaches this thread as posted messages; the test pumps them
    // until all 200 have run or 10 seconds have passed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MSG message{};
    while (recorded.order.size() < static_cast<std::size_t>(kWorks) &&
           std::chrono::steady_clock::now() < until) {
        // With no handles this waits only for posted messages, returning every 100 ms so the
        // deadline is checked again.
        if (::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLPOSTMESSAGE) ==
            WAIT_OBJECT_0) {
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                ::DispatchMessageW(&message);
            }
        }
    }
    expectRanHereInOrder(recorded, "message loop");
}

TEST(Win32DispatchTest, WorkWaitingOrHandedOverOnceTheLoopHasGoneIsDropped) {
    for (const auto loop : {Win32Dispatch::Loop::Handles, Win32Dispatch::Loop::Messages}) {
        const char* name = loop == Win32Dispatch::Loop::Handles ? "wait loop" : "message loop";
        std::string error;
        auto work = Win32Dispatch::make(loop, error);
        ASSERT_TRUE(work) << error;
        // This copy of the dispatch callable outlives the Win32Dispatch, so it can be called after
        // work.reset().
        const SessionDispatch dispatch = work->dispatch();
        std::atomic<int> ran = 0;
        // What the work holds goes with it: a page's connection must not outlive the page.
        auto held = std::make_shared<int>(0);
        dispatch([&ran, held] { ++ran; });
        // Count 2: the local `held` plus the copy captured in the queued work.
        EXPECT_EQ(held.use_count(), 2) << name;
        // Destroying the dispatcher must release the queued work, and with it the work's copy of
        // `held`.
        work.reset();
        EXPECT_EQ(held.use_count(), 1) << name << ": the waiting work was dropped";
        std::thread late([&] { dispatch([&ran] { ++ran; }); });
        late.join();
        MSG message{};
        // Pumps anything posted to this thread, so any work that reached the queue anyway would
        // run before `ran` is checked.
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::DispatchMessageW(&message);
        }
        EXPECT_EQ(ran.load(), 0) << name << ": nothing ran after the loop had gone";
    }
}

}  // namespace
}  // namespace corvid
