#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvid {

struct BaudChoice {
    std::string_view text;
    std::int32_t rate;
};

// The baud-rate list, in its order; 115200 is not offered.
inline constexpr std::array<BaudChoice, 8> baudChoices{{
    {"403.2K", 403200},
    {"460.8K", 460800},
    {"230.4K", 230400},
    {"76.8K", 76800},
    {"57.6K", 57600},
    {"38.4K", 38400},
    {"19.2K", 19200},
    {"9.6K", 9600},
}};

// The rate of a list index; no selection (-1) or any index outside the list gives 403200.
std::int32_t baudRateForIndex(int index);

// The list index of a rate given as a number ("403200") or as the list's text ("403.2K").
std::optional<int> baudIndexFor(std::string_view text);

// Orders port names as people count: COM2 before COM10, ttyUSB2 before ttyUSB10.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace corvid
