#pragma once

// The bridge between Beast's parser and the decisions made on a request's head: the server
// and the request fuzzer read heads through these, so the fuzzer judges what the server does.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "frontend/control_page/control_rules.h"

namespace corvid::control {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Limits the head's size; the body's size is judged with the rest of the head, by decideHead.
void limitHead(HeadParser& parser);

// The facts decideHead needs, viewing the parser's own storage: valid while it lives.
RequestHead requestHeadOf(const HeadParser& parser);

}  // namespace corvid::control
