#pragma once

// What every HTTP answer of the page carries, and the body type that streams an image.
#include <string>

#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>

#include "frontend/control_page/body_file.h"
#include "frontend/control_page/control_rules.h"

namespace corvid::control {

// A download streams from the image's open file, an upload into the folder's hidden one.
using FileBody = boost::beast::http::basic_file_body<BodyFile>;

// Every answer: never cached, never sniffed as another type, never shown in a frame (the
// page's own policy, set where it is sent, says so too).
template <class Body>
void addCommonHeaders(boost::beast::http::response<Body>& response) {
    namespace http = boost::beast::http;
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    if (response.find("Content-Security-Policy") == response.end()) {
        response.set("Content-Security-Policy", std::string(kApiSecurityPolicy));
    }
}

}  // namespace corvid::control
