/*
 * Maps positions in the baud-rate list to their rates and texts, and the other way. It also orders
 * port names by comparing runs of digits by their numeric value.
 */
#include "core/protocol/baud_rates.h"

#include <cctype>
#include <charconv>

namespace corvid {

std::int32_t baudRateForIndex(int index) {
    // Both -1 (no selection) and any index past the end fall back to the first entry, 403200.
    if (index < 0 || index >= static_cast<int>(baudChoices.size())) {
        return baudChoices[0].rate;
    }
    return baudChoices[static_cast<std::size_t>(index)].rate;
}

std::optional<int> baudIndexFor(std::string_view text) {
    std::int64_t number = -1;
    // Text counts as a number only when from_chars reads all of it, so "9.6" stops at the dot and
    // can match only as list text. "115200" parses but matches no rate, which gives nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    const bool isNumber = ec == std::errc{} && end == text.data() + text.size();
    for (std::size_t i = 0; i < baudChoices.size(); ++i) {
        if (text == baudChoices[i].text || (isNumber && number == baudChoices[i].rate)) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

bool naturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && isDigit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && isDigit(b[ej])) {
                ++ej;
            }
            // Compare the numbers by value: skip leading zeros, then length, then digits.
            std::string_view na = a.substr(i, ei - i);
            std::string_view nb = b.substr(j, ej - j);
            while (na.size() > 1 && na.front() == '0') {
                na.remove_prefix(1);
            }
            while (nb.size() > 1 && nb.front() == '0') {
                nb.remove_prefix(1);
            }
            // More significant digits means a larger number: for "COM10" against "COM2", "10" has
            // length 2 against 1, so COM2 sorts first.
            if (na.size() != nb.size()) {
                return na.size() < nb.size();
            }
            if (na != nb) {
                return na < nb;
            }
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    // When one name runs out, the one with less left sorts first, so "COM" comes before "COM1".
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    return a < b;  // equal but for leading zeros: keep the order total
}

}  // namespace corvid
