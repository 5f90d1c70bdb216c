/*
 * Turns each drive route into DriveWork: a reply ready at once, or a function to run later against
 * the SessionSide, optionally tagged with the drive it changes. Bodies are parsed first, and a
 * mount's name is checked and its file opened beneath the folder, so a bad request becomes an
 * immediate refusal with no session work. The session functions look the drive up again when they
 * run, and strip the server's paths from error text before it reaches the page.
 */
#include "frontend/control_page/drive_api.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "frontend/control_page/line_json.h"
#include "frontend/control_page/metrics_text.h"

namespace corvid::control {
namespace fs = std::filesystem;

namespace {

// A linear scan that is true for a served drive even when it holds no image.
bool served(SessionSide& side, std::int32_t drive) {
    for (const DriveState& state : side.control.drives()) {
        if (state.drive == drive) {
            return true;
        }
    }
    return false;
}

Reply noDrive(std::int32_t drive) {
    return errorReply(404, "no drive " + std::to_string(drive) + " is served");
}

// The drive when it is served and holds an image.
std::optional<DriveState> loadedDrive(SessionSide& side, std::int32_t drive) {
    // The state is copied into the optional, so the result outlives the drives() call.
    for (const DriveState& state : side.control.drives()) {
        if (state.drive == drive && state.image) {
            return state;
        }
    }
    return std::nullopt;
}

// Why loadedDrive found nothing.
Reply noImage(SessionSide& side, std::int32_t drive) {
    // An unserved drive gives 404, a served but empty one 409.
    if (!served(side, drive)) {
        return noDrive(drive);
    }
    return errorReply(409, "drive " + std::to_string(drive) + " holds no image");
}

// What the page says never shows where the server keeps its files: the image's own
// folder (its history is beside it) and the images folder go by name.
std::string pathless(const Shared& shared, std::string text, const DriveState& state) {
    if (shared.folder) {
        text = shared.folder->withoutPaths(std::move(text), *state.image);
    }
    const std::u8string folder = state.path.parent_path().u8string();
    const std::string from(folder.begin(), folder.end());
    // The !from.empty() guard matters, because an empty string is found at every position; a path
    // with no parent would loop forever.
    for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos;
         at = text.find(from, at)) {
        text.replace(at, from.size(), "the image's folder");
    }
    return text;
}

// Hands USE the loaded drive and its history; answers for it when there is no image, or
// when the history cannot be read (without the server's paths).
template <class Use>
Reply withHistory(SessionSide& side, const Shared& shared, std::int32_t drive, Use use) {
    const std::optional<DriveState> state = loadedDrive(side, drive);
    if (!state) {
        return noImage(side, drive);
    }
    const DriveHistory history = side.control.history(drive);
    if (!history.error.empty()) {
        return errorReply(409, pathless(shared, history.error, *state));
    }
    return use(*state, history);
}

// On success the reply shows the drives' state read after the change; on failure it gives 409 with
// the outcome's error.
Reply outcomeReply(SessionSide& side, const ControlOutcome& outcome, std::int32_t drive) {
    return outcome.ok ? driveReply(side.control.drives(), drive, side.tools)
                      : errorReply(409, outcome.error);
}

DriveWork answer(Reply reply) {
    return DriveWork{std::move(reply), {}, std::nullopt};
}

DriveWork answer(const Refusal& refusal) {
    return answer(refusalReply(refusal));
}

template <class Work>
DriveWork onSession(Work work) {
    return DriveWork{std::nullopt, std::move(work), std::nullopt};
}

// As onSession, for a change that touches `drive`.
template <class Work>
DriveWork onSessionWhenFree(std::int32_t drive, Work work) {
    // The third field names the drive the work changes; onSession leaves it empty.
    return DriveWork{std::nullopt, std::move(work), drive};
}

DriveWork mount(const RouteMatch& match, const std::string& body,
                const std::shared_ptr<Shared>& shared) {
    MountBody request;
    // Body, folder, name and opened file are checked in that order, and each failure is answered
    // at once without session work.
    if (auto refusal = parseMount(body, request)) {
        return answer(*refusal);
    }
    if (auto refusal = noFolder(*shared)) {
        return answer(*refusal);
    }
    const auto accepted = ImageFolder::acceptName(request.image);
    if (accepted.refusal) {
        return answer(*accepted.refusal);
    }
    // Opened here, beneath the folder; the drive gets this very file.
    OpenedImage opened = shared->folder->existing(accepted.name, false);
    if (opened.refusal) {
        return answer(*opened.refusal);
    }
    // The file goes into a shared_ptr so the lambda can capture it; it is moved into the
    // MountRequest only when the work runs.
    auto file = std::make_shared<ImageFile>(std::move(opened.file));
    return onSessionWhenFree(match.drive, [drive = match.drive, file, path = opened.path,
                                           protect = request.protect, scratch = request.scratch,
                                           shared = shared,
                                           name = accepted.name](SessionSide& side) {
        // A mount for an unserved drive answers 404 and never hands over the opened file.
        if (!served(side, drive)) {
            return noDrive(drive);
        }
        ControlOutcome outcome = side.control.mount(
            MountRequest::opened(drive, std::move(*file), path, protect, scratch));
        outcome.error = shared->folder->withoutPaths(std::move(outcome.error), name);
        return outcomeReply(side, outcome, drive);
    });
}

DriveWork revert(const RouteMatch& match, const std::string& body,
                 const std::shared_ptr<Shared>& shared) {
    RevertRequest request;
    if (auto refusal = parseRevert(body, request)) {
        return answer(*refusal);
    }
    return onSessionWhenFree(match.drive, [drive = match.drive, wanted = request.checkpoint,
                                           shared = shared](SessionSide& side) {
        return withHistory(
            side, *shared, drive, [&](const DriveState& state, const DriveHistory& history) {
                // An id missing from the history answers 404 without calling revert, so revert
                // only sees listed checkpoints.
                const bool known = std::any_of(
                    history.checkpoints.begin(), history.checkpoints.end(),
                    [wanted](const Checkpoint& checkpoint) { return checkpoint.id == wanted; });
                if (!known) {
                    return errorReply(404, "drive " + std::to_string(drive) +
                                               " has no checkpoint " + std::to_string(wanted) +
                                               " (see its history)");
                }
                const HistoryOutcome outcome = side.control.revert(drive, wanted);
                if (!outcome.ok) {
                    return errorReply(409, pathless(*shared, outcome.error, state));
                }
                return revertedReply(drive, wanted, outcome.checkpoint);
            });
    });
}

}  // namespace

// ListDrives and Metrics count here with the six per-drive actions; Page, Events and the image
// routes do not.
bool isDriveRoute(Route route) {
    switch (route) {
        case Route::ListDrives:
        case Route::Metrics:
        case Route::MountDrive:
        case Route::UnmountDrive:
        case Route::ProtectDrive:
        case Route::DriveHistory:
        case Route::RevertDrive:
        case Route::CheckpointDrive:
            return true;
        default:
            return false;
    }
}

DriveWork driveRequest(const RouteMatch& match, const std::string& body,
                       const std::shared_ptr<Shared>& shared) {
    // Reads and checkpoints use onSession. Mount, unmount, protect and revert carry their drive
    // through onSessionWhenFree.
    switch (match.route) {
        case Route::ListDrives:
            return onSession([](SessionSide& side) {
                return drivesReply(side.control.drives(), side.control.changeCount(),
                                   side.control.link(), side.tools, lineViewOf(side.control));
            });
        case Route::Metrics:
            return onSession([](SessionSide& side) { return metricsReply(side.control); });
        case Route::MountDrive:
            return mount(match, body, shared);
        case Route::UnmountDrive:
            return onSessionWhenFree(match.drive, [drive = match.drive](SessionSide& side) {
                if (!served(side, drive)) {
                    return noDrive(drive);
                }
                return outcomeReply(side, side.control.unmount(drive), drive);
            });
        case Route::ProtectDrive: {
            ProtectRequest request;
            if (auto refusal = parseProtect(body, request)) {
                return answer(*refusal);
            }
            return onSessionWhenFree(match.drive, [drive = match.drive,
                                                   on = request.on](SessionSide& side) {
                if (!served(side, drive)) {
                    return noDrive(drive);
                }
                return outcomeReply(side, side.control.setProtected(drive, on), drive);
            });
        }
        case Route::DriveHistory:
            return onSession([drive = match.drive, shared = shared](SessionSide& side) {
                return withHistory(side, *shared, drive,
                                   [drive](const DriveState& state, const DriveHistory& history) {
                                       return historyReply(drive, *state.image,
                                                           history.checkpoints);
                                   });
            });
        case Route::RevertDrive:
            return revert(match, body, shared);
        case Route::CheckpointDrive:
            return onSession([drive = match.drive, shared = shared](SessionSide& side) {
                return withHistory(
                    side, *shared, drive, [&](const DriveState& state, const DriveHistory&) {
                        const HistoryOutcome outcome = side.control.checkpoint(drive);
                        if (!outcome.ok) {
                            return errorReply(409, pathless(*shared, outcome.error, state));
                        }
                        return checkpointReply(drive, outcome.checkpoint);
                    });
            });
        default:
            // Any route not listed in isDriveRoute lands here as a 404.
            return answer(errorReply(404, "no such page"));
    }
}

}  // namespace corvid::control
