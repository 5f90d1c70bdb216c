#pragma once

// The drive API: list, mount, unmount, protect, history, revert and checkpoint. Each request
// is judged from its body on the network's thread and then done on the session's, where
// the drives are; its answer goes back the way it came.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frontend/control_page/api_replies.h"
#include "frontend/control_page/control_rules.h"
#include "frontend/control_page/page_shared.h"

namespace corvid::control {

// What a drive request asks for: an answer at once (its body refused), or work whose answer
// the session's thread gives.
struct DriveWork {
    std::optional<Reply> now;
    std::function<Reply(SessionSide&)> onSession;
    // A change to this drive: while a write to it waits for its block, the change waits too
    // and is answered once that exchange has ended. The page answers everything else meanwhile.
    std::optional<std::int32_t> whenDriveFree;
};

// True for the routes the drive API answers.
bool isDriveRoute(Route route);

// Called on the network's thread, for a route isDriveRoute accepts, once its body is in.
DriveWork driveRequest(const RouteMatch& match, const std::string& body,
                       const std::shared_ptr<Shared>& shared);

}  // namespace corvid::control
