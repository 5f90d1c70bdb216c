/*
 * Builds the control API's JSON replies and parses its request bodies with Boost.JSON. The reply
 * builders turn drive states, the link, folder entries and checkpoints into objects and wrap them
 * in a Reply with a status. They share driveJson, imageJson and linkJson, so a drive or an image
 * looks the same in every reply. Absent values, such as an unloaded image, an unknown geometry or
 * no packet yet, come out as JSON null. Every parser goes through objectOf, which makes any body
 * that is not a JSON object a 400 Refusal, and then checks each field's type before copying it
 * into the request.
 */
#include "frontend/control_page/api_replies.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>

#include "core/session/port_state_text.h"
#include "frontend/control_page/line_json.h"

namespace corvid::control {
namespace json = boost::json;

namespace {

// The content type is always JSON and no security policy of its own is set.
Reply jsonReply(const json::value& value, int status = 200) {
    return Reply{status, json::serialize(value), "application/json", {}};
}

// Null when the tools have no geometryForSize or it names no geometry for this size.
json::value geometryOf(std::uint64_t bytes, const ImageTools& tools) {
    if (!tools.geometryForSize) {
        return nullptr;
    }
    const auto name = tools.geometryForSize(bytes);
    return name ? json::value(*name) : json::value(nullptr);
}

// With no image loaded, geometry and image are null, while bytes, track and the lamps are still
// sent as the state holds them.
json::object driveJson(const DriveState& state, const ImageTools& tools) {
    const bool loaded = state.image.has_value();
    // Keys in alphabetical order, as the page has always sent them.
    return json::object{
        {"bytes", state.bytes},
        {"drive", state.drive},
        {"geometry", loaded ? geometryOf(state.bytes, tools) : json::value(nullptr)},
        {"image", loaded ? json::value(*state.image) : json::value(nullptr)},
        {"keepsHistory", state.keepsHistory},
        {"lamps", json::object{{"enable", state.diskEnable}, {"head", state.headLoad}}},
        {"protected", state.writeProtected},
        {"scratch", state.scratch},
        {"track", state.track},
        {"trackCaption", state.trackCaption},
    };
}

// Zero stands for no packet yet, so it becomes null rather than the Unix epoch.
json::value packetTime(std::int64_t unixMs) {
    return unixMs == 0 ? json::value(nullptr) : json::value(unixMs);
}

// state is the one-word name from portStateName, and text is the fuller description of the same
// port.
json::object linkJson(const LinkState& link) {
    return json::object{
        {"baud", link.port.baudRate},
        {"lastPacket", packetTime(link.lastPacketUnixMs)},
        {"port", link.port.name},
        {"state", portStateName(link.port.state)},
        {"text", describePortState(link.port)},
    };
}

json::object imageJson(std::string_view name, std::uint64_t bytes, const ImageTools& tools) {
    return json::object{{"bytes", bytes}, {"geometry", geometryOf(bytes, tools)}, {"name", name}};
}

// The body as a JSON object, or the refusal that says why it is not one.
std::optional<Refusal> objectOf(std::string_view body, json::object& object) {
    // On any refusal, object is left untouched, and a parse error's own message goes into the 400
    // text.
    json::error_code error;
    json::value value = json::parse(body, error);
    if (error) {
        return Refusal{400, "malformed JSON: " + error.message()};
    }
    if (!value.is_object()) {
        return Refusal{400, "the body must be a JSON object"};
    }
    object = std::move(value.as_object());
    return std::nullopt;
}

}  // namespace

std::string_view portStateName(PortState state) {
    // Open and Reopened both read "open"; Closed, and any value outside the listed cases, falls
    // through to "closed".
    switch (state) {
        case PortState::Open:
        case PortState::Reopened:
            return "open";
        case PortState::Failed:
            return "failed";
        case PortState::Lost:
            return "lost";
        case PortState::Closed:
            break;
    }
    return "closed";
}

Reply errorReply(int status, std::string_view message) {
    return jsonReply(json::object{{"error", message}}, status);
}

Reply refusalReply(const Refusal& refusal) {
    return errorReply(refusal.status, refusal.message);
}

// Each drive gets "counters" only when the line view has counters, and mappedTracksFor is given 0
// for a drive with no image. The top-level "line" object is added under the same condition, using
// the view's clock.
Reply drivesReply(const std::vector<DriveState>& drives, std::uint64_t changeCount,
                  const LinkState& link, const ImageTools& tools, const LineView& line) {
    json::array list;
    for (const DriveState& state : drives) {
        json::object drive = driveJson(state, tools);
        if (line.counters != nullptr) {
            drive["counters"] = driveCountersJson(line.counters->drive(state.drive),
                                                  state.image ? mappedTracksFor(state.bytes) : 0);
        }
        list.push_back(std::move(drive));
    }
    json::object body{
        {"changeCount", changeCount}, {"drives", std::move(list)}, {"link", linkJson(link)}};
    if (line.counters != nullptr) {
        body["line"] = lineJson(*line.counters, line.clock);
    }
    return jsonReply(body);
}

// The drive number is the index in the span, not a field of the activity. trackCaption is "Block"
// or "Track" as blockCaption says. The result is serialized text rather than a Reply.
std::string activityJson(std::span<const DriveActivity> drives, std::int64_t lastPacketUnixMs) {
    json::array list;
    for (std::size_t drive = 0; drive < drives.size(); ++drive) {
        const DriveActivity& shown = drives[drive];
        list.push_back(json::object{
            {"drive", drive},
            {"lamps", json::object{{"enable", shown.diskEnable}, {"head", shown.headLoad}}},
            {"track", shown.track},
            {"trackCaption", shown.blockCaption ? "Block" : "Track"},
        });
    }
    return json::serialize(
        json::object{{"drives", std::move(list)}, {"lastPacket", packetTime(lastPacketUnixMs)}});
}

// A linear search by drive number; the first state with that number is the one answered.
Reply driveReply(const std::vector<DriveState>& drives, std::int32_t drive,
                 const ImageTools& tools) {
    for (const DriveState& state : drives) {
        if (state.drive == drive) {
            return jsonReply(driveJson(state, tools));
        }
    }
    return errorReply(404, "no such drive");
}

Reply imagesReply(const std::vector<ImageFolder::Entry>& images, const ImageTools& tools) {
    json::array list;
    for (const auto& entry : images) {
        list.push_back(imageJson(entry.name, entry.bytes, tools));
    }
    return jsonReply(json::object{{"images", std::move(list)}});
}

// The same image object as an entry in imagesReply, sent with status 201.
Reply createdReply(std::string_view name, std::uint64_t bytes, const ImageTools& tools) {
    return jsonReply(imageJson(name, bytes, tools), 201);
}

// A missing or non-string image is refused. protect and scratch default to false when absent but
// must be booleans when present. For example, {"image":"a.dsk","protect":true,"scratch":true}
// passes every type check and is then refused, with request already holding the three fields.
std::optional<Refusal> parseMount(std::string_view body, MountBody& request) {
    json::object object;
    if (auto refusal = objectOf(body, object)) {
        return refusal;
    }
    const json::value* image = object.if_contains("image");
    const json::value* protect = object.if_contains("protect");
    const json::value* scratch = object.if_contains("scratch");
    if (image == nullptr || !image->is_string()) {
        return Refusal{400, "\"image\" must be the image's file name"};
    }
    if (protect != nullptr && !protect->is_bool()) {
        return Refusal{400, "\"protect\" must be true or false"};
    }
    if (scratch != nullptr && !scratch->is_bool()) {
        return Refusal{400, "\"scratch\" must be true or false"};
    }
    request.image = std::string(image->as_string());
    request.protect = protect != nullptr && protect->as_bool();
    request.scratch = scratch != nullptr && scratch->as_bool();
    if (request.protect && request.scratch) {
        // A scratch disk exists to take writes that are then thrown away.
        return Refusal{400, "\"protect\" and \"scratch\" go against each other"};
    }
    return std::nullopt;
}

std::optional<Refusal> parseRevert(std::string_view body, RevertRequest& request) {
    json::object object;
    if (auto refusal = objectOf(body, object)) {
        return refusal;
    }
    const json::value* checkpoint = object.if_contains("checkpoint");
    // Whole numbers only: 7, not 7.0 or "7".
    std::uint64_t number = 0;
    // Boost.JSON keeps a whole number that fits in int64 as int64 and only larger ones as uint64,
    // so both kinds are taken. An absent key, a negative number or zero leaves number at 0, and so
    // does any other type. For example, 7 gives 7, while -3 gives 0 and a 400.
    if (checkpoint != nullptr && checkpoint->is_uint64()) {
        number = checkpoint->as_uint64();
    } else if (checkpoint != nullptr && checkpoint->is_int64() && checkpoint->as_int64() > 0) {
        number = static_cast<std::uint64_t>(checkpoint->as_int64());
    }
    // Zero also means "not given", so checkpoint 0 can never be asked for.
    if (number == 0) {
        return Refusal{400, "\"checkpoint\" must be a checkpoint's number (1 or more)"};
    }
    request.checkpoint = number;
    return std::nullopt;
}

// Splits the instant into its UTC day and the time since that midnight, and reads the hours,
// minutes, seconds and milliseconds from the remainder. For example, 1500 gives
// 1970-01-01T00:00:01.500Z. Because floor is used rather than truncation, times before 1970 still
// land on the right day with a non-negative time of day.
std::string utcTimeText(std::int64_t unixMs) {
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(unixMs)};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{at - day};
    // 32 bytes hold the 24-character text and its terminator; snprintf cuts anything longer rather
    // than overrunning.
    char text[32] = {};
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

Reply historyReply(std::int32_t drive, std::string_view image,
                   const std::vector<Checkpoint>& checkpoints) {
    json::array list;
    for (const Checkpoint& checkpoint : checkpoints) {
        json::array written;
        for (const TrackWrites& stretch : checkpoint.writes) {
            // A stretch that is not a whole track (a block) is said by its offset alone.
            const bool wholeTrack = stretch.length > 0 && stretch.offset % stretch.length == 0;
            written.push_back(json::object{
                {"track",
                 wholeTrack ? json::value(stretch.offset / stretch.length) : json::value(nullptr)},
                {"offset", stretch.offset},
                {"bytes", stretch.length},
                {"times", stretch.writes},
            });
        }
        // time and unixMs are the same instant, as text and as a number.
        list.push_back(json::object{
            {"checkpoint", checkpoint.id},
            {"time", utcTimeText(checkpoint.unixMs)},
            {"unixMs", checkpoint.unixMs},
            {"reason", reasonName(checkpoint.reason)},
            {"revertedTo", checkpoint.reason == CheckpointReason::Reverted
                               ? json::value(checkpoint.revertedTo)
                               : json::value(nullptr)},
            {"bytes", checkpoint.imageBytes},
            {"written", std::move(written)},
            {"countsExact", checkpoint.countsExact},
        });
    }
    return jsonReply(
        json::object{{"drive", drive}, {"image", image}, {"checkpoints", std::move(list)}});
}

Reply revertedReply(std::int32_t drive, std::uint64_t revertedTo, std::uint64_t checkpoint) {
    return jsonReply(
        json::object{{"drive", drive}, {"revertedTo", revertedTo}, {"checkpoint", checkpoint}});
}

Reply checkpointReply(std::int32_t drive, std::uint64_t checkpoint) {
    return jsonReply(json::object{{"drive", drive}, {"checkpoint", checkpoint}});
}

std::optional<Refusal> parseProtect(std::string_view body, ProtectRequest& request) {
    json::object object;
    if (auto refusal = objectOf(body, object)) {
        return refusal;
    }
    const json::value* on = object.if_contains("on");
    // on must be present and a real boolean; 1 or "true" is a 400.
    if (on == nullptr || !on->is_bool()) {
        return Refusal{400, "\"on\" must be true or false"};
    }
    request.on = on->as_bool();
    return std::nullopt;
}

std::optional<Refusal> parseCreate(std::string_view body, CreateRequest& request) {
    json::object object;
    if (auto refusal = objectOf(body, object)) {
        return refusal;
    }
    const json::value* name = object.if_contains("name");
    const json::value* geometry = object.if_contains("geometry");
    // Only the types are checked: empty strings pass here.
    if (name == nullptr || geometry == nullptr || !name->is_string() || !geometry->is_string()) {
        return Refusal{400, "\"name\" and \"geometry\" must be strings"};
    }
    request.name = std::string(name->as_string());
    request.geometry = std::string(geometry->as_string());
    return std::nullopt;
}

}  // namespace corvid::control
