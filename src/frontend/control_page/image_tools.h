#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/session/drive_control.h"

namespace corvid::control {

// The image operations the page offers but does not implement itself; the program passes
// the core's own.
struct ImageTools {
    // Fills a new, empty, open file with a blank image of a geometry such as "8in",
    // "minidisk", "hd8mb" or "77x3328".
    std::function<ControlOutcome(ImageFile& file, std::string_view geometry)> createBlank;
    // The name of the geometry an image of this size matches, or nothing.
    std::function<std::optional<std::string>(std::uint64_t bytes)> geometryForSize;
};

}  // namespace corvid::control
