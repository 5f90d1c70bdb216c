#pragma once

#include "frontend/control_page/image_tools.h"

namespace corvid::control {

// The core's blank images (never replacing a file) and geometry names, for a real server.
ImageTools coreImageTools();

}  // namespace corvid::control
