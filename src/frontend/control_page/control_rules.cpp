/*
 * Decides, from strings alone, how the control page treats a request. routeRequest maps a method
 * and path to a Route, with an optional drive number or percent-decoded image name. decideHead
 * runs that route through the Origin, Host, token, content-type and length checks in a fixed order
 * and returns the first refusal. imageNameProblem screens image names one UTF-8 code point at a
 * time. Smaller helpers build the URLs a bound address can be opened at, parse a Bearer header,
 * compare tokens, and turn hex SHA-256 digests into a content security policy; none of them keeps
 * state.
 */
#include "frontend/control_page/control_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <span>

namespace corvid::control {
namespace {

constexpr std::string_view kDrivesPrefix = "/api/drives/";
constexpr std::string_view kImagesPrefix = "/api/images/";

// Casts through unsigned char first, because std::tolower is undefined for negative values, and
// any UTF-8 byte above 0x7F is negative when char is signed.
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// Strips spaces and tabs from the front, and also carriage returns from the back, so a header
// value ending in "\r" trims cleanly; an all-blank input gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Turns each "%XY" into the byte 0xXY and copies other bytes as they are, so '+' stays '+'. A '%'
// with fewer than two characters after it, or with a non-hex digit, makes the whole result
// nothing: "a%2" and "a%zz" both fail, while "a%2Fb" gives "a/b". Decoded bytes are not checked
// here.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// Accepts one to three ASCII digits only, so from_chars cannot fail or overflow and the value lies
// in 0..999. A sign, a blank or "1000" gives nothing; "007" is drive 7.
std::optional<std::int32_t> driveNumber(std::string_view text) {
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Turns a match into MethodNotAllowed, with no drive or name, when the method differs, so a known
// path with the wrong method answers 405 rather than 404.
RouteMatch only(std::string_view method, std::string_view wanted, RouteMatch match) {
    if (method != wanted) {
        return RouteMatch{Route::MethodNotAllowed, -1, {}};
    }
    return match;
}

// rest must be "N/ACTION" with one action segment: "3/mount" gives MountDrive for drive 3, while
// "3", "3/" and "3/mount/x" give NotFound. History is the only GET action; the others take POST.
RouteMatch routeDrive(std::string_view method, std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    const auto drive = driveNumber(rest.substr(0, slash));
    if (!drive) {
        return {};
    }
    const auto action = rest.substr(slash + 1);
    if (action == "mount") {
        return only(method, "POST", RouteMatch{Route::MountDrive, *drive, {}});
    }
    if (action == "unmount") {
        return only(method, "POST", RouteMatch{Route::UnmountDrive, *drive, {}});
    }
    if (action == "protect") {
        return only(method, "POST", RouteMatch{Route::ProtectDrive, *drive, {}});
    }
    if (action == "history") {
        return only(method, "GET", RouteMatch{Route::DriveHistory, *drive, {}});
    }
    if (action == "revert") {
        return only(method, "POST", RouteMatch{Route::RevertDrive, *drive, {}});
    }
    if (action == "checkpoint") {
        return only(method, "POST", RouteMatch{Route::CheckpointDrive, *drive, {}});
    }
    return {};
}

// The slash check runs on the still-encoded text, so "%2F" passes here and decodes to '/', which
// imageNameProblem refuses later. GET downloads, PUT uploads, and any other method gets 405.
RouteMatch routeImage(std::string_view method, std::string_view rest) {
    if (rest.empty() || rest.find('/') != std::string_view::npos) {
        return {};
    }
    auto name = percentDecode(rest);
    if (!name) {
        return {};
    }
    if (method == "GET") {
        return RouteMatch{Route::DownloadImage, -1, std::move(*name)};
    }
    if (method == "PUT") {
        return RouteMatch{Route::UploadImage, -1, std::move(*name)};
    }
    return RouteMatch{Route::MethodNotAllowed, -1, {}};
}

// Compares the trimmed part before the first '.', ignoring case. "com" and "lpt" count only when
// exactly one ASCII digit or superscript follows, so "COM10" and a bare "lpt" are not devices.
bool isWindowsDeviceName(std::string_view name) {
    // "CON", "con.txt", "CON .txt" and "COM1.dsk" all open the device on Windows.
    const auto stem = name.substr(0, name.find('.'));
    const auto base = trim(stem);
    static constexpr std::array<std::string_view, 6> kPlain{"con", "prn",    "aux",
                                                            "nul", "conin$", "conout$"};
    for (const auto device : kPlain) {
        if (equalsNoCase(base, device)) {
            return true;
        }
    }
    if (base.size() < 4 ||
        !(equalsNoCase(base.substr(0, 3), "com") || equalsNoCase(base.substr(0, 3), "lpt"))) {
        return false;
    }
    // The digit may be a superscript one, two or three, as Windows reads it too.
    const auto digit = base.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" ||
           digit == "\u00B2" || digit == "\u00B3";
}

// Decodes one UTF-8 sequence at `at`, strictly: no overlong forms, no surrogates, nothing
// past U+10FFFF. Returns the code point and moves `at` past it, or nothing.
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at) {
    // at must be below text.size(), because the lead byte is read unchecked; imageNameProblem's
    // loop keeps that true.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    // The lead byte picks the length and keeps its payload bits. least is the smallest value that
    // length may encode, so an overlong 0xC0 0x80 (value 0, least 0x80) is refused below. A stray
    // continuation byte as lead falls to the else.
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: for 0xC3 0xA9, value starts at 0x03 and becomes
        // (0x03 << 6) | 0x29 = 0xE9.
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    at += length;
    return value;
}

struct CodeRange {
    char32_t first;
    char32_t last;
};

bool inRanges(char32_t c, std::span<const CodeRange> ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

// Characters that do not show, or change how others show: controls (C0, DEL, C1), the
// Unicode format characters (bidirectional marks and overrides, zero-width characters, the
// byte order mark, tags) and the line and paragraph separators. A name holding one can look
// like another name.
bool invisible(char32_t c) {
    static constexpr std::array<CodeRange, 25> kRanges{{
        {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
        {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
        {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xFFFE, 0xFFFF},
        {0x3164, 0x3164},
    }};
    return inRanges(c, kRanges);
}

// Blanks other than the plain space, which a name may not start or end with either.
bool blank(char32_t c) {
    // The table holds the plain space and the tab as well, so both are refused at either end of a
    // name.
    static constexpr std::array<CodeRange, 8> kRanges{{
        {0x0020, 0x0020},
        {0x00A0, 0x00A0},
        {0x1680, 0x1680},
        {0x2000, 0x200A},
        {0x202F, 0x202F},
        {0x205F, 0x205F},
        {0x3000, 0x3000},
        {0x0009, 0x0009},
    }};
    return inRanges(c, kRanges);
}

}  // namespace

// Exact paths are matched before the two prefixes, and path must come without its query.
// "/api/drives/" reaches routeDrive with nothing after the prefix and gives NotFound.
RouteMatch routeRequest(std::string_view method, std::string_view path) {
    if (path == "/" || path == "/index.html") {
        return only(method, "GET", RouteMatch{Route::Page, -1, {}});
    }
    if (path == "/api/drives") {
        return only(method, "GET", RouteMatch{Route::ListDrives, -1, {}});
    }
    if (path == "/metrics") {
        return only(method, "GET", RouteMatch{Route::Metrics, -1, {}});
    }
    if (path == "/api/events") {
        return only(method, "GET", RouteMatch{Route::Events, -1, {}});
    }
    if (path == "/api/images") {
        if (method == "GET") {
            return RouteMatch{Route::ListImages, -1, {}};
        }
        return only(method, "POST", RouteMatch{Route::CreateImage, -1, {}});
    }
    if (path.starts_with(kDrivesPrefix)) {
        return routeDrive(method, path.substr(kDrivesPrefix.size()));
    }
    if (path.starts_with(kImagesPrefix)) {
        return routeImage(method, path.substr(kImagesPrefix.size()));
    }
    return {};
}

// Checks run in order and each returns its own message: empty, over 255 bytes (bytes, not
// characters), "." or "..", then a pass that stops at the first bad sequence, invisible character
// or reserved ASCII character, then the first and last characters, then Windows device names.
std::optional<std::string> imageNameProblem(std::string_view name) {
    if (name.empty()) {
        return "an image name is required";
    }
    if (name.size() > kNameLimitBytes) {
        return "the image name is longer than 255 bytes";
    }
    if (name == "." || name == "..") {
        return "the image name must be a file name, not \"" + std::string(name) + "\"";
    }
    // 0 means "not seen yet". It cannot be a real first character, because invisible refuses
    // U+0000 before first is set.
    char32_t first = 0;
    char32_t last = 0;
    for (std::size_t at = 0; at < name.size();) {
        const auto c = nextCodePoint(name, at);
        if (!c) {
            return "the image name is not valid UTF-8";
        }
        if (invisible(*c)) {
            return "the image name holds a control or formatting character";
        }
        // Only ASCII code points are tested, so the cast to char never truncates a larger
        // character into a reserved one.
        if (*c < 0x80 &&
            std::string_view("/\\:*?\"<>|").find(static_cast<char>(*c)) != std::string_view::npos) {
            return std::string("the image name must be a plain file name, without '") +
                   static_cast<char>(*c) + "'";
        }
        if (first == 0) {
            first = *c;
        }
        last = *c;
    }
    if (first == '.') {
        return "the image name must not start with '.'";
    }
    if (last == '.' || blank(last) || blank(first)) {
        return "the image name must not start with a blank or end with '.' or a blank";
    }
    if (isWindowsDeviceName(name)) {
        return "\"" + std::string(name) + "\" names a device on Windows";
    }
    return std::nullopt;
}

std::string urlFor(std::string_view address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string_view::npos;
    return "http://" + (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" +
           std::to_string(port) + "/";
}

std::vector<std::string> openableUrls(std::string_view bound, std::uint16_t port,
                                      const std::vector<std::string>& machineAddresses) {
    const bool everyV4 = bound == "0.0.0.0";
    const bool every = everyV4 || bound == "::";
    std::vector<std::string> urls;
    if (every) {
        for (const std::string& address : machineAddresses) {
            if (!everyV4 || address.find(':') == std::string::npos) {
                urls.push_back(urlFor(address, port));
            }
        }
    }
    if (urls.empty()) {
        urls.push_back(urlFor(bound, port));
    }
    return urls;
}

bool addressNeedsToken(std::string_view address) {
    return !(address.empty() || address == "127.0.0.1" || address == "::1" || address == "[::1]" ||
             equalsNoCase(address, "localhost"));
}

// The scheme ignores case and must be followed by at least one character. "Bearer  abc " gives
// "abc", and "Bearer " gives nothing. The view points into authorization.
std::optional<std::string_view> bearerToken(std::string_view authorization) {
    authorization = trim(authorization);
    constexpr std::string_view kScheme = "bearer ";
    if (authorization.size() <= kScheme.size() ||
        !equalsNoCase(authorization.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    const auto token = trim(authorization.substr(kScheme.size()));
    if (token.empty()) {
        return std::nullopt;
    }
    return token;
}

// An empty expected token never matches. After the length check, every byte is XORed into
// difference, with no early exit.
bool tokensEqual(std::string_view expected, std::string_view given) {
    if (expected.empty() || expected.size() != given.size()) {
        return false;
    }
    unsigned difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |=
            static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(given[i]);
    }
    return difference == 0;
}

bool originAcceptable(std::string_view origin, std::string_view host) {
    if (origin.empty()) {
        return true;
    }
    constexpr std::string_view kScheme = "http://";
    return origin.starts_with(kScheme) && !host.empty() &&
           equalsNoCase(origin.substr(kScheme.size()), host);
}

bool hostAcceptableWithoutToken(std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return close != std::string_view::npos &&
               (close + 1 == host.size() || host[close + 1] == ':');
    }
    const auto name = host.substr(0, host.find(':'));
    if (equalsNoCase(name, "localhost")) {
        return true;
    }
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::uint64_t bodyLimit(Route route) {
    return route == Route::UploadImage ? kUploadLimitBytes : kJsonLimitBytes;
}

// A pair counts only if it is NAME, '=' and one character; the first such pair decides. "?raw=1"
// is true, while "?raw=0&raw=1" and "?raw=10" are false. Nothing is percent-decoded.
bool queryFlag(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return false;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        if (pair.size() == name.size() + 2 && pair.starts_with(name) && pair[name.size()] == '=') {
            return pair.back() == '1';
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return false;
}

// Parameters after ';' are dropped and the rest is trimmed, so "Text/Plain; charset=utf-8" counts;
// an empty type does not.
bool formContentType(std::string_view contentType) {
    const auto mediaType = trim(contentType.substr(0, contentType.find(';')));
    return equalsNoCase(mediaType, "application/x-www-form-urlencoded") ||
           equalsNoCase(mediaType, "multipart/form-data") || equalsNoCase(mediaType, "text/plain");
}

namespace {

// Packs each pair of hex digits into a byte, then encodes three bytes as four characters, padding
// a short last group with '='. A 64-digit SHA-256 gives 32 bytes: ten full groups and one of two
// bytes, so 44 characters ending in one '='.
std::string base64OfHex(std::string_view hex) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1])));
    }
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (left > 1) {
            group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        }
        if (left > 2) {
            group |= static_cast<std::uint8_t>(bytes[i + 2]);
        }
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(left > 2 ? kAlphabet[group & 63] : '=');
    }
    return out;
}

}  // namespace

std::string pageSecurityPolicy(std::string_view scriptSha256Hex, std::string_view styleSha256Hex) {
    return "default-src 'none'; script-src 'sha256-" + base64OfHex(scriptSha256Hex) +
           "'; style-src 'sha256-" + base64OfHex(styleSha256Hex) +
           "'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

// Routes first, so every decision, refused or not, carries the match. The first failing check
// wins: Origin, Host (only with no token), token (not for Page), 404, 405, form types, missing
// length, size. With a token set, an unknown path without a valid token answers 401, not 404.
HeadDecision decideHead(const RequestHead& head, std::string_view token) {
    HeadDecision decision;
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    decision.match = routeRequest(head.method, path);
    // Sets the refusal and returns a copy of decision, so the match computed above goes out with
    // it.
    const auto refuse = [&](int status, std::string message) {
        decision.refusal = Refusal{status, std::move(message)};
        return decision;
    };
    if (!originAcceptable(head.origin, head.host)) {
        return refuse(403, "requests from another site are refused");
    }
    if (token.empty() && !hostAcceptableWithoutToken(head.host)) {
        return refuse(403, "the Host must be an address or localhost");
    }
    if (decision.match.route != Route::Page && !token.empty()) {
        const auto given = bearerToken(head.authorization);
        if (!given || !tokensEqual(token, *given)) {
            return refuse(401, "a valid token is required (Authorization: Bearer TOKEN)");
        }
    }
    if (decision.match.route == Route::NotFound) {
        return refuse(404, "no such page");
    }
    if (decision.match.route == Route::MethodNotAllowed) {
        return refuse(405, "method not allowed here");
    }
    // A form on another site can post to us with these, and a browser sends it without
    // asking first; the page and scripts send JSON or the image's bytes.
    if ((head.method == "POST" || head.method == "PUT") && formContentType(head.contentType)) {
        return refuse(415, "send JSON (Content-Type: application/json) or the image's bytes");
    }
    // A body of unknown length cannot be judged from the head; an upload without any length
    // would otherwise store an empty image.
    if (head.chunked || (decision.match.route == Route::UploadImage && !head.contentLength)) {
        return refuse(411, "send the body with a Content-Length");
    }
    // A JSON request without Content-Length counts as 0 and passes. An upload of exactly 32 MiB
    // passes; one byte more gets 413.
    if (head.contentLength.value_or(0) > bodyLimit(decision.match.route)) {
        return refuse(413, "the request is too large (uploads up to 32 MiB, JSON up to 16 KiB)");
    }
    return decision;
}

}  // namespace corvid::control
