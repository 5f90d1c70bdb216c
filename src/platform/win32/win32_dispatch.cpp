#include "platform/win32/win32_dispatch.h"

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/win32/win32_text.h"

namespace corvid {

namespace {

constexpr wchar_t kDispatchClass[] = L"CorvidSessionDispatch";
constexpr UINT kWorkMessage = WM_APP + 7;

}  // namespace

// Shared by the dispatch object and every SessionDispatch made from it, so a late hand-over
// from another thread finds it closed rather than gone.
struct Win32Dispatch::Queue {
    std::mutex lock;
    std::deque<std::function<void()>> waiting;
    bool open = true;
    // Set once per batch: one message or one signal wakes the loop for everything queued.
    bool woken = false;
    HWND window = nullptr;
    HANDLE event = nullptr;

    void add(std::function<void()> work) {
        // Woken under the lock: closing (and its handle's closing) waits for it.
        const std::lock_guard<std::mutex> held(lock);
        if (!open) {
            return;
        }
        waiting.push_back(std::move(work));
        if (woken) {
            return;
        }
        woken = true;
        if (window != nullptr) {
            ::PostMessageW(window, kWorkMessage, 0, 0);
        } else {
            ::SetEvent(event);
        }
    }

    std::deque<std::function<void()>> take() {
        const std::lock_guard<std::mutex> held(lock);
        woken = false;
        return std::exchange(waiting, {});
    }

    // Closes the queue; what was waiting is dropped outside the lock, since dropping work
    // may hand over more.
    void close() {
        std::deque<std::function<void()>> dropped;
        {
            const std::lock_guard<std::mutex> held(lock);
            open = false;
            dropped.swap(waiting);
        }
    }
};

namespace {

LRESULT CALLBACK dispatchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kWorkMessage) {
        if (auto* owner =
                reinterpret_cast<Win32Dispatch*>(::GetWindowLongPtrW(window, GWLP_USERDATA))) {
            owner->runWaiting();
        }
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

std::unique_ptr<Win32Dispatch> Win32Dispatch::make(Loop loop, std::string& error) {
    auto queue = std::make_shared<Queue>();
    if (loop == Loop::Handles) {
        // Auto-reset: the wait that sees it takes it.
        queue->event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (queue->event == nullptr) {
            error = "cannot make an event: " + systemErrorText(::GetLastError());
            return nullptr;
        }
        return std::unique_ptr<Win32Dispatch>(new Win32Dispatch(std::move(queue)));
    }
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = dispatchWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kDispatchClass;
    // A second dispatch finds the class made already.
    ::RegisterClassExW(&windowClass);
    queue->window = ::CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      instance, nullptr);
    if (queue->window == nullptr) {
        error = "cannot make a message window: " + systemErrorText(::GetLastError());
        return nullptr;
    }
    auto made = std::unique_ptr<Win32Dispatch>(new Win32Dispatch(queue));
    ::SetWindowLongPtrW(queue->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(made.get()));
    return made;
}

Win32Dispatch::Win32Dispatch(std::shared_ptr<Queue> made) : queue(std::move(made)) {}

Win32Dispatch::~Win32Dispatch() {
    queue->close();
    if (queue->window != nullptr) {
        ::DestroyWindow(queue->window);
    }
    if (queue->event != nullptr) {
        ::CloseHandle(queue->event);
    }
}

SessionDispatch Win32Dispatch::dispatch() const {
    std::weak_ptr<Queue> target = queue;
    return [target](std::function<void()> work) {
        if (const auto held = target.lock()) {
            held->add(std::move(work));
        }
    };
}

void* Win32Dispatch::workEvent() const {
    return queue->event;
}

void Win32Dispatch::runWaiting() {
    for (auto& work : queue->take()) {
        work();
    }
}

}  // namespace corvid
