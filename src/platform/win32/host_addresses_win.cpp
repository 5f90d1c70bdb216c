/*
 * Lists the machine's addresses as text: it asks the system for every adapter's unicast addresses,
 * keeps those of adapters that are up, drops IPv6 link-local ones, and returns loopback addresses
 * ahead of the rest, each group without repeats.
 */
#include "platform/host_addresses.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <array>

namespace corvid {

std::vector<std::string> hostAddresses(bool withIpv6) {
    // Starting at 16 KiB; when the buffer is short GetAdaptersAddresses writes the size it needs
    // into bytes, and the next try resizes to that.
    ULONG bytes = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few tries are enough.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(bytes);
        result = GetAdaptersAddresses(
            withIpv6 ? AF_UNSPEC : AF_INET,
            GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &bytes);
    }
    // Any other failure, or three overflows in a row, gives an empty list.
    if (result != NO_ERROR) {
        return {};
    }
    std::vector<std::string> loopback;
    std::vector<std::string> others;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) {
            continue;
        }
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            std::array<char, INET6_ADDRSTRLEN> text{};
            if (address->sa_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
                inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
            } else if (address->sa_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
                if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) {
                    continue;
                }
                inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
            } else {
                continue;
            }
            // The adapter's type, not the address, sorts it, so every address of a loopback
            // adapter comes before all others in the result.
            auto& into = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK ? loopback : others;
            std::string shown(text.data());
            if (std::find(into.begin(), into.end(), shown) == into.end()) {
                into.push_back(std::move(shown));
            }
        }
    }
    loopback.insert(loopback.end(), others.begin(), others.end());
    return loopback;
}

}  // namespace corvid
