// Feeds arbitrary bytes to the control page's request handling as its connections do, without
// a socket: Beast's parser reads the head, decideHead judges it, an accepted small body is
// read within its limit and parsed as the route's JSON. It checks what the decisions promise:
// - nothing but the page is served without the token when one is set;
// - nothing cross-site, nothing of unknown length, nothing over its route's limit passes;
// - a route's body is read within its limit, and an image name passes only when plain.
//
// Input: a control byte (bit 0: the server has a token), then the request's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "frontend/control_page/api_replies.h"
#include "frontend/control_page/control_rules.h"
#include "frontend/control_page/request_head.h"

namespace {

using namespace corvid::control;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kToken = "0123456789abcdef";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "request fuzz: %s\n", what);
    std::abort();
}

void checkAccepted(const RequestHead& head, const HeadDecision& decision, std::string_view token) {
    const Route route = decision.match.route;
    if (route == Route::NotFound || route == Route::MethodNotAllowed) {
        fail("an unknown route passed");
    }
    if (!originAcceptable(head.origin, head.host)) {
        fail("a cross-site request passed");
    }
    if (!token.empty() && route != Route::Page) {
        const auto given = bearerToken(head.authorization);
        if (!given || *given != token) {
            fail("a request without the token passed");
        }
    }
    if (token.empty() && !hostAcceptableWithoutToken(head.host)) {
        fail("a foreign Host passed without a token");
    }
    if (head.chunked || head.contentLength.value_or(0) > bodyLimit(route)) {
        fail("a body of unknown or excessive length passed");
    }
    if (route == Route::UploadImage && !head.contentLength) {
        fail("an upload without a length passed");
    }
    if ((head.method == "POST" || head.method == "PUT") && formContentType(head.contentType)) {
        fail("a form's content type passed");
    }
}

void checkBody(Route route, std::string_view body) {
    if (body.size() > kJsonLimitBytes) {
        fail("a body over the JSON limit was read");
    }
    switch (route) {
        case Route::MountDrive: {
            MountBody request;
            if (!parseMount(body, request) && !imageNameProblem(request.image) &&
                request.image.find('/') != std::string::npos) {
                fail("a mount's name with a separator was accepted");
            }
            break;
        }
        case Route::ProtectDrive: {
            ProtectRequest request;
            parseProtect(body, request);
            break;
        }
        case Route::CreateImage: {
            CreateRequest request;
            if (!parseCreate(body, request) && !imageNameProblem(request.name) &&
                (request.name == ".." || request.name.find('\\') != std::string::npos)) {
                fail("a created name that leaves the folder was accepted");
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view token = (data[0] & 1) != 0 ? kToken : std::string_view();
    const auto* bytes = data + 1;
    std::size_t left = size - 1;

    HeadParser head;
    limitHead(head);
    beast::error_code error;
    const std::size_t used = head.put(boost::asio::buffer(bytes, left), error);
    if (error || !head.is_header_done()) {
        return 0;
    }
    bytes += used;
    left -= used;

    const RequestHead facts = requestHeadOf(head);
    const HeadDecision decision = decideHead(facts, token);
    if (decision.refusal) {
        if (decision.refusal->status < 400 || decision.refusal->message.empty()) {
            fail("a refusal without an error status or a reason");
        }
        return 0;
    }
    checkAccepted(facts, decision, token);
    const Route route = decision.match.route;
    if (route == Route::UploadImage || route == Route::DownloadImage) {
        // The name is checked as the folder would before anything is opened.
        if (!imageNameProblem(decision.match.name) &&
            decision.match.name.find_first_of("/\\") != std::string::npos) {
            fail("an image name with a separator was accepted");
        }
        return 0;
    }

    http::request_parser<http::string_body> small(std::move(head));
    small.body_limit(kJsonLimitBytes);
    while (left > 0 && !small.is_done()) {
        const std::size_t taken = small.put(boost::asio::buffer(bytes, left), error);
        if (error == http::error::need_more) {
            return 0;
        }
        if (error) {
            return 0;
        }
        if (taken == 0) {
            break;
        }
        bytes += taken;
        left -= taken;
    }
    if (small.is_done()) {
        checkBody(route, small.get().body());
    }
    return 0;
}
