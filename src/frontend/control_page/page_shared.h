#pragma once

// What the control page's network pieces share: the limits they keep, the session's side
// they hand work to, and what every connection reads on the network's thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/session/drive_control.h"
#include "core/session/session_dispatch.h"
#include "frontend/control_page/control_rules.h"
#include "frontend/control_page/event_hub.h"
#include "frontend/control_page/image_folder.h"
#include "frontend/control_page/image_tools.h"
#include "frontend/control_page/line_json.h"

namespace corvid::control {

// At most this many connections are served at once; more wait in the listen queue, never
// refused, until one closes.
constexpr std::size_t kMaxConnections = 64;
static_assert(kMaxEventStreams < kMaxConnections);
// A connection that sends or takes nothing for this long is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// What a connection may hold of a request's bytes at once; bodies go on to a file or are
// bounded by the JSON limit.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// How long a refused request's remaining bytes are read and dropped before closing.
constexpr auto kDrainTime = std::chrono::seconds(2);

// What the session's thread owns: the drives, reached only from work dispatched there.
struct SessionSide {
    DriveControl& control;
    ImageTools tools;
    // Where every action of the page is said, written from the session's thread alone.
    std::ostream* log = nullptr;
    // Cleared by the page's destructor, on the session's thread, so work dispatched before
    // it and run after it does nothing.
    bool alive = true;
    // The drives' maps as the last "line" event carried them.
    LinePushMemory linePushed;
};

// What every connection shares, on the network's thread.
struct Shared {
    EventHub hub;
    std::optional<ImageFolder> folder;
    ImageTools tools;
    std::string token;
    SessionDispatch dispatch;
    std::shared_ptr<SessionSide> session;
    // The network's thread, for work the session's thread hands back.
    boost::asio::any_io_executor executor;
    // Set once the network's thread has stopped, as the page goes: connections destroyed
    // then leave the listener alone.
    bool stopping = false;
};

// Why nothing can be done in the images folder, when none was given.
inline std::optional<Refusal> noFolder(const Shared& shared) {
    if (!shared.folder) {
        return Refusal{409, "no images folder was given (--images DIR)"};
    }
    return std::nullopt;
}

}  // namespace corvid::control
