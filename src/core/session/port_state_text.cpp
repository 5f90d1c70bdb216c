/*
 * Turns a PortStatus into the one sentence the front ends show, choosing the wording by the state;
 * the rate text is built once for the cases that name it.
 */
#include "core/session/port_state_text.h"

namespace corvid {

std::string describePortState(const PortStatus& status) {
    const std::string rate = std::to_string(status.baudRate) + " baud";
    switch (status.state) {
        case PortState::Open:
            return status.name + " open at " + rate;
        case PortState::Failed:
            // With no reason from the system, the rate is the likely cause.
            if (status.reason.empty()) {
                return "Cannot use " + status.name + " at " + rate;
            }
            return "Cannot use " + status.name + ": " + status.reason;
        case PortState::Lost:
            return status.name + " lost, waiting for it to return";
        case PortState::Reopened:
            return status.name + " back, open at " + rate;
        // Closed leaves the switch and shares the closing sentence with any state not listed.
        case PortState::Closed:
            break;
    }
    return "No port open";
}

}  // namespace corvid
