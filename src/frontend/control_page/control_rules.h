#pragma once

// The control page's decisions, apart from the HTTP server that acts on them: which route a
// request takes, which image names are acceptable, whether a token matches, and how large a
// request may grow before it is refused. No Qt here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::control {

inline constexpr std::uint64_t kUploadLimitBytes = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kJsonLimitBytes = 16 * 1024;
inline constexpr std::size_t kHeadLimitBytes = 16 * 1024;
inline constexpr std::size_t kNameLimitBytes = 255;

enum class Route {
    Page,
    ListDrives,
    // The live view: a stream of server-sent events.
    Events,
    MountDrive,
    UnmountDrive,
    ProtectDrive,
    DriveHistory,
    RevertDrive,
    // A checkpoint of the drive's image as it is now, asked for by the operator.
    CheckpointDrive,
    ListImages,
    CreateImage,
    UploadImage,
    DownloadImage,
    // The counters for a metrics scraper, in Prometheus' text format.
    Metrics,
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

// "http://ADDRESS:PORT/", with an IPv6 address in brackets.
std::string urlFor(std::string_view address, std::uint16_t port);
// Where a page bound to `bound` can be opened: that address itself, or for one that means
// every address (0.0.0.0, ::) each of the machine's own (IPv6 ones for :: only).
std::vector<std::string> openableUrls(std::string_view bound, std::uint16_t port,
                                      const std::vector<std::string>& machineAddresses);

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
std::uint64_t bodyLimit(Route route);

// True when the target's query holds NAME=1.
bool queryFlag(std::string_view target, std::string_view name);

// What the head of a request says, as far as the decisions before its body need it.
struct RequestHead {
    std::string_view method;
    // The path and query as sent.
    std::string_view target;
    std::string_view host;
    std::string_view origin;
    std::string_view authorization;
    std::string_view contentType;
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
};

struct HeadDecision {
    RouteMatch match;
    std::optional<Refusal> refusal;
};

// True for a content type a form on another site can send (URL-encoded, multipart, plain
// text): a request that changes something never comes with one.
bool formContentType(std::string_view contentType);

// The page's content security policy: its own inline script and style by their SHA-256 (hex),
// requests to itself only, and never inside a frame.
std::string pageSecurityPolicy(std::string_view scriptSha256Hex, std::string_view styleSha256Hex);
// Everything but the page: nothing runs, nothing frames it.
inline constexpr std::string_view kApiSecurityPolicy = "default-src 'none'; frame-ancestors 'none'";

// Everything decided before a byte of the body is read, and before "100 Continue": the
// peer (Origin, Host), the token, the route, and whether a body of that length may come.
// The page itself needs no token; everything else does when one is set.
HeadDecision decideHead(const RequestHead& head, std::string_view token);

}  // namespace corvid::control
