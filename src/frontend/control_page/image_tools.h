#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/session/drive_control.h"
#include "frontend/control_page/control_rules.h"

namespace corvid::control {

// The image operations the page offers but does not implement itself; the program passes
// the core's own.
struct ImageTools {
    // Fills a new, empty, open file with a blank image of a geometry such as "8in",
    // "minidisk", "hd8mb" or "77x3328"; or says why not: 400 for a geometry it does not
    // know, 507 for a full disk, 500 for any other failed write.
    std::function<std::optional<Refusal>(ImageFile& file, std::string_view geometry)> createBlank;
    // The name of the geometry an image of this size matches, or nothing.
    std::function<std::optional<std::string>(std::uint64_t bytes)> geometryForSize;
};

}  // namespace corvid::control
