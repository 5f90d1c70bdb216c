#include "frontend/control_page/core_image_tools.h"

#include "core/images/blank_image.h"

namespace corvid::control {

ImageTools coreImageTools() {
    ImageTools tools;
    tools.createBlank = [](ImageFile& file, std::string_view geometryText) {
        const GeometryParse geometry = parseGeometry(geometryText);
        if (!geometry.geometry) {
            return ControlOutcome::failure(geometry.error);
        }
        std::string systemText;
        if (!fillBlankImage(file, *geometry.geometry, systemText)) {
            return ControlOutcome::failure("cannot write the new image: " + systemText);
        }
        return ControlOutcome::success();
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
