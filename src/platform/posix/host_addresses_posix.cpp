/*
 * Lists the text addresses of interfaces that are up, each once and with loopback ones first. IPv4
 * is always included, IPv6 only when asked, and IPv6 link-local addresses are left out. If the
 * interface list cannot be read, the result is empty.
 */
#include "platform/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

namespace corvid {

std::vector<std::string> hostAddresses(bool withIpv6) {
    std::vector<std::string> loopback;
    std::vector<std::string> others;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address, or on an interface that is down, are skipped.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        std::array<char, INET6_ADDRSTRLEN> text{};
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size());
        } else if (family == AF_INET6 && withIpv6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr)) {
                continue;
            }
            inet_ntop(AF_INET6, &address->sin6_addr, text.data(), text.size());
        } else {
            continue;
        }
        // Loopback and other addresses are collected apart and deduplicated within each list. The
        // two are joined afterward so that loopback addresses lead.
        auto& into = (entry->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : others;
        std::string shown(text.data());
        if (std::find(into.begin(), into.end(), shown) == into.end()) {
            into.push_back(std::move(shown));
        }
    }
    freeifaddrs(list);
    loopback.insert(loopback.end(), others.begin(), others.end());
    return loopback;
}

}  // namespace corvid
