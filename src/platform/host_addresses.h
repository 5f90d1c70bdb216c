#pragma once

#include <string>
#include <vector>

namespace corvid {

// The machine's own IP addresses, as text, loopback first and link-local ones left out (a
// browser cannot open them without a zone): what a server bound to every address can be
// reached at. IPv6 ones only when asked. One implementation file per platform.
std::vector<std::string> hostAddresses(bool withIpv6);

}  // namespace corvid
