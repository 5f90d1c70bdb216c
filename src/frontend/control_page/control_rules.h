#pragma once

// The control page's decisions, apart from the HTTP server that acts on them: which route a
// request takes, which image names are acceptable, whether a token matches, and how large a
// request may grow before it is refused. No Qt here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::control {

inline constexpr std::uint64_t kUploadLimitBytes = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kJsonLimitBytes = 16 * 1024;
inline constexpr std::size_t kHeadLimitBytes = 16 * 1024;
inline constexpr std::size_t kNameLimitBytes = 255;

enum class Route {
    Page,
    ListDrives,
    MountDrive,
    UnmountDrive,
    ProtectDrive,
    ListImages,
    CreateImage,
    UploadImage,
    DownloadImage,
    NotFound,
    MethodNotAllowed,
};

struct RouteMatch {
    Route route = Route::NotFound;
    // For the drive routes; -1 otherwise.
    std::int32_t drive = -1;
    // For the image routes: the last segment, percent-decoded, not yet checked.
    std::string name;
};

// `path` is as sent, still percent-encoded and without the query.
RouteMatch routeRequest(std::string_view method, std::string_view path);

// Why a name cannot be an image in the folder, or nothing when it can: a plain file name,
// no separators, nothing special to Windows, not hidden.
std::optional<std::string> imageNameProblem(std::string_view name);

// Loopback binds are open to the local user; anything else needs a token.
bool addressNeedsToken(std::string_view address);

// The token of an "Authorization: Bearer TOKEN" header, or nothing.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Takes the same time for every token of a given length.
bool tokensEqual(std::string_view expected, std::string_view given);

// Without a token a browser on this machine could be steered here by another site: refuse a
// cross-site Origin, and a Host that names anything but an address or "localhost" (a name
// that a hostile DNS server could point at us).
bool originAcceptable(std::string_view origin, std::string_view host);
bool hostAcceptableWithoutToken(std::string_view host);

// Why a request was turned down: an HTTP status and a one-line reason that names things
// as the page knows them, never a path of the server's own.
struct Refusal {
    int status = 400;
    std::string message;
};

// The largest body the route may carry.
std::uint64_t bodyLimit(std::string_view method, std::string_view path);

// Follows the bytes of one connection, request by request, so that a request whose head
// announces too large a body, or a body of unknown length, is refused before any of it is
// held in memory.
class RequestGuard {
  public:
    enum class Verdict {
        Pass,
        // The head asked "Expect: 100-continue" and the body is acceptable.
        SendContinue,
        TooLarge,
        HeadTooLarge,
        LengthRequired,
        BadRequest,
    };

    // Feeds the next bytes that arrived. Once a request is refused every later call returns
    // the same refusal.
    Verdict feed(std::string_view bytes);

  private:
    Verdict finishHead();

    enum class State { Head, Body, Refused };
    State state = State::Head;
    Verdict refusal = Verdict::Pass;
    std::string head;
    std::uint64_t bodyLeft = 0;
};

}  // namespace corvid::control
