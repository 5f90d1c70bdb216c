#include "platform/port_facts.h"

namespace corvid {

// Every user may open the serial devices; a refusal means another program holds the port
// for itself.
std::string deniedPortAdvice() {
    return "another program has the port open: close it, then try again";
}

}  // namespace corvid
