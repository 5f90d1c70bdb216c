#pragma once

#include <cstddef>

namespace corvid::control {

// The page, built into the program from control_page.html.
extern const unsigned char kPageHtml[];
extern const std::size_t kPageHtmlSize;

}  // namespace corvid::control
