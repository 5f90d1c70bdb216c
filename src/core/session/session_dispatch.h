#pragma once

#include <functional>

namespace corvid {

// Hands work to the thread that runs the serving session, to run there soon, in order and
// between ticks. Callable from any thread; each front end's event loop provides one.
using SessionDispatch = std::function<void(std::function<void()> work)>;

}  // namespace corvid
