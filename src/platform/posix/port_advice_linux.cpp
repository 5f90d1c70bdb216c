#include "platform/port_facts.h"

namespace corvid {

// Serial devices belong to the dialout group; a refusal means the user is not in it.
std::string deniedPortAdvice() {
    return "add yourself to the dialout group: sudo usermod -aG dialout $USER, then log out and "
           "in again";
}

}  // namespace corvid
