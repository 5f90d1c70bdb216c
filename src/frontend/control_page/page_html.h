#pragma once

#include <cstddef>

namespace corvid::control {

// The page, built into the program from control_page.html.
extern const unsigned char kPageHtml[];
extern const std::size_t kPageHtmlSize;
// The SHA-256 of the page's inline script and style, in hex: the only ones it may run.
extern const char kPageHtmlScriptSha256[];
extern const char kPageHtmlStyleSha256[];

}  // namespace corvid::control
