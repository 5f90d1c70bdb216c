/*
 * Adapts Beast's head-only request parser to RequestHead. limitHead caps the head's size and lifts
 * Beast's own body limit, so the body's size is judged by the head decision alone. requestHeadOf
 * gathers views of the method, target and chosen fields, with the content length and the chunked
 * flag.
 */
#include "frontend/control_page/request_head.h"

#include <cstdint>
#include <limits>

#include <boost/beast/http/field.hpp>

namespace corvid::control {

namespace http = boost::beast::http;

namespace {

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

}  // namespace

void limitHead(HeadParser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimitBytes));
    // At the maximum, Beast never refuses a body by its size itself.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestHead requestHeadOf(const HeadParser& parser) {
    const auto& request = parser.get();
    RequestHead facts;
    facts.method = view(request.method_string());
    facts.target = view(request.target());
    facts.host = view(request[http::field::host]);
    facts.origin = view(request[http::field::origin]);
    facts.authorization = view(request[http::field::authorization]);
    facts.contentType = view(request[http::field::content_type]);
    // With no Content-Length, contentLength keeps RequestHead's default.
    if (const auto length = parser.content_length()) {
        facts.contentLength = *length;
    }
    facts.chunked = parser.chunked();
    return facts;
}

}  // namespace corvid::control
