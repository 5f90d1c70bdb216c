#pragma once

#include <chrono>
#include <thread>

namespace corvid::testing {

// Asks `ready` again and again until it holds or `within` has passed; true if it held. For
// states another process reaches in its own time (a line printed, a signal set up): the
// deadline bounds a failure, a success returns as soon as it is seen.
template <typename Ready>
bool awaitTrue(Ready&& ready, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace corvid::testing
