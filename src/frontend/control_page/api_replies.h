#pragma once

// The API's answers as JSON text, made from what the drives and the folder report. Each
// function is pure; the HTTP server decides where they are called (the drives on the
// session's thread, the folder on the network's).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/drive_control.h"
#include "frontend/control_page/control_rules.h"
#include "frontend/control_page/counter_clock.h"
#include "frontend/control_page/image_folder.h"
#include "frontend/control_page/image_tools.h"

namespace corvid::control {

// An answer with a body held in memory (downloads stream instead).
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Content-Security-Policy when not the API's own.
    std::string securityPolicy;
};

Reply errorReply(int status, std::string_view message);
// The port's state in one word, as the API and the metrics name it: "open", "failed", "lost"
// or "closed".
std::string_view portStateName(PortState state);
Reply refusalReply(const Refusal& refusal);

// {"changeCount": N, "drives": [...], "link": {...}}; with counters, "line": {...} and each
// drive's "counters" too (see line_json.h).
Reply drivesReply(const std::vector<DriveState>& drives, std::uint64_t changeCount,
                  const LinkState& link, const ImageTools& tools, const LineView& line = {});
// What the live view pushes between two snapshots: the lamps and tracks of drives 0-3 and
// when the last packet came (milliseconds since the Unix epoch, 0 for none yet).
std::string activityJson(std::span<const DriveActivity> drives, std::int64_t lastPacketUnixMs);
// One drive, or 404 when it is not served.
Reply driveReply(const std::vector<DriveState>& drives, std::int32_t drive,
                 const ImageTools& tools);
Reply imagesReply(const std::vector<ImageFolder::Entry>& images, const ImageTools& tools);
// 201 with the new image's name, size and geometry.
Reply createdReply(std::string_view name, std::uint64_t bytes, const ImageTools& tools);
// {"drive": N, "image": NAME, "checkpoints": [...]}, oldest first: each with its number, time,
// why it was taken, and the tracks written after it with how many times.
Reply historyReply(std::int32_t drive, std::string_view image,
                   const std::vector<Checkpoint>& checkpoints);
// {"drive": N, "revertedTo": K, "checkpoint": C}: C stands for the image now.
Reply revertedReply(std::int32_t drive, std::uint64_t revertedTo, std::uint64_t checkpoint);
// {"drive": N, "checkpoint": C}: C stands for the image as it was when asked.
Reply checkpointReply(std::int32_t drive, std::uint64_t checkpoint);
// "2026-12-15T11:30:38.250Z"
std::string utcTimeText(std::int64_t unixMs);

// The fields of a JSON object body, or the 400 that says why the body is not one.
struct MountBody {
    std::string image;
    bool protect = false;
    // A scratch disk: the writes are thrown away at the unmount.
    bool scratch = false;
};
struct RevertRequest {
    std::uint64_t checkpoint = 0;
};
struct ProtectRequest {
    bool on = false;
};
struct CreateRequest {
    std::string name;
    std::string geometry;
};
std::optional<Refusal> parseMount(std::string_view body, MountBody& request);
std::optional<Refusal> parseProtect(std::string_view body, ProtectRequest& request);
std::optional<Refusal> parseCreate(std::string_view body, CreateRequest& request);
std::optional<Refusal> parseRevert(std::string_view body, RevertRequest& request);

}  // namespace corvid::control
