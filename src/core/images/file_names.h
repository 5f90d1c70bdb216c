#pragma once

#include <string>
#include <string_view>

namespace corvid {

// Shortens a long path for the path field: up to 78 UTF-16 code units it stays whole, longer
// ones become the first 36 units, "..." and the last 36 (75 units in all).
std::u16string ShortenFileName(std::u16string_view path);

}  // namespace corvid
