/*
 * Builds the ImageTools a real server uses from the core's blank-image and geometry functions.
 * createBlank parses the geometry text and fills the given file, and geometryForSize turns an
 * empty geometry name into nothing.
 */
#include "frontend/control_page/core_image_tools.h"

#include "core/images/blank_image.h"

namespace corvid::control {

ImageTools coreImageTools() {
    ImageTools tools;
    tools.createBlank = [](ImageFile& file,
                           std::string_view geometryText) -> std::optional<Refusal> {
        const GeometryParse geometry = parseGeometry(geometryText);
        if (!geometry.geometry) {
            return Refusal{400, geometry.error};
        }
        std::string systemText;
        if (!fillBlankImage(file, *geometry.geometry, systemText)) {
            // A full disk as the last error gives 507, any other failure 500, with the system's
            // text appended.
            return Refusal{lastErrorIsNoSpace() ? 507 : 500,
                           "cannot write the new image: " + systemText};
        }
        return std::nullopt;
    };
    tools.geometryForSize = [](std::uint64_t bytes) -> std::optional<std::string> {
        const std::string_view name = geometryNameForSize(bytes);
        if (name.empty()) {
            return std::nullopt;
        }
        return std::string(name);
    };
    return tools;
}

}  // namespace corvid::control
