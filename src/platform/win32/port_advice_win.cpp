#include "platform/port_facts.h"

namespace corvid {

// A COM port opens for one program at a time: "access denied" means another program has it.
std::string deniedPortAdvice() {
    return "another program has the port open (a terminal, another server, a modem tool): close "
           "it, then try again";
}

}  // namespace corvid
