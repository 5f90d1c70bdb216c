/*
 * Shortens paths longer than 78 UTF-16 units by cutting out the middle: a 100-unit path becomes 36
 * + "..." + 36 = 75 units.
 */
#include "core/images/file_names.h"

namespace corvid {

std::u16string ShortenFileName(std::u16string_view path) {
    constexpr std::size_t kLongest = 78;
    constexpr std::size_t kKept = 36;
    if (path.size() <= kLongest) {
        return std::u16string(path);
    }
    std::u16string shortened(path.substr(0, kKept));
    shortened.append(u"...");
    shortened.append(path.substr(path.size() - kKept));
    return shortened;
}

}  // namespace corvid
