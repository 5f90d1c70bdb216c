/*
 * Builds the one-line port status from a PortStatus, choosing the wording by its state and falling
 * back to "No port open" for Closed.
 */
#include "frontend/win32/port_status_text.h"

namespace corvid::win32 {

std::string portStatusText(const PortStatus& status) {
    const std::string rate = std::to_string(status.baudRate) + " baud";
    switch (status.state) {
        case PortState::Open:
            return status.name + ": open at " + rate;
        case PortState::Reopened:
            return status.name + ": back, open at " + rate;
        case PortState::Failed:
            // A Failed status without a reason names the rate it was tried at instead.
            if (status.reason.empty()) {
                return status.name + ": cannot open at " + rate;
            }
            return status.name + ": cannot open: " + status.reason;
        case PortState::Lost:
            return status.name + ": lost; waiting for it to come back";
        case PortState::Closed:
            break;
    }
    return "No port open";
}

}  // namespace corvid::win32
