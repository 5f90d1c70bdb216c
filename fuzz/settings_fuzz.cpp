// Feeds arbitrary stored values to the rules the windows read their settings by (the port,
// the baud-rate index, the position and the remembered drives) and checks what they promise:
// - a value stored as another type is refused (the port and the numbers) or means no mount
//   (a drive), never taken for text;
// - a number is taken only as plain decimal within 32 bits, otherwise it is the default;
// - a remembered drive is one of 0 to 3, once, with the path as stored, protected only by "1";
// - what was read, written back as shutdown writes it, reads back the same.
//
// Input: the twelve values in order (ComName, BaudIndex, FormTop, FormLeft, Drive0 to Drive3,
// Drive0Protected to Drive3Protected), each a kind byte (its value modulo 3: missing, text,
// another type) and, for text, a length byte and that many bytes.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/mount_memory.h"
#include "core/session/settings_rules.h"

namespace {

using namespace corvid;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "settings fuzz: %s\n", what);
    std::abort();
}

using Store = std::map<std::string, StoredSetting, std::less<>>;

constexpr std::array<std::string_view, 12> kValueNames{kComNameSetting,
                                                       kBaudIndexSetting,
                                                       kFormTopSetting,
                                                       kFormLeftSetting,
                                                       kDrivePathSettings[0],
                                                       kDrivePathSettings[1],
                                                       kDrivePathSettings[2],
                                                       kDrivePathSettings[3],
                                                       kDriveProtectedSettings[0],
                                                       kDriveProtectedSettings[1],
                                                       kDriveProtectedSettings[2],
                                                       kDriveProtectedSettings[3]};

Store storeOf(const std::uint8_t* data, std::size_t size) {
    Store store;
    std::size_t at = 0;
    for (const std::string_view name : kValueNames) {
        if (at >= size) {
            break;
        }
        StoredSetting value;
        value.kind = static_cast<StoredSetting::Kind>(data[at++] % 3);
        if (value.kind == StoredSetting::Kind::Text) {
            const std::size_t length = at < size ? data[at++] : 0;
            const std::size_t taken = std::min(length, size - at);
            value.text.assign(reinterpret_cast<const char*>(data + at), taken);
            at += taken;
        }
        store[std::string(name)] = value;
    }
    return store;
}

StoredSetting lookUp(const Store& store, std::string_view name) {
    const auto found = store.find(name);
    return found == store.end() ? StoredSetting{} : found->second;
}

// Plain decimal within 32 bits, a minus sign allowed: what the rules take for a number.
std::optional<std::int32_t> plainDecimal(std::string_view text) {
    const bool negative = text.starts_with('-');
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

void checkInteger(const StoredSetting& stored, std::int32_t fallback,
                  const SettingRead<std::int32_t>& read) {
    switch (stored.kind) {
        case StoredSetting::Kind::Missing:
            if (!read.accepted || read.value != fallback) {
                fail("a missing number is not its default");
            }
            return;
        case StoredSetting::Kind::OtherType:
            if (read.accepted) {
                fail("a number stored as another type was taken");
            }
            return;
        case StoredSetting::Kind::Text:
            break;
    }
    if (!read.accepted || read.value != plainDecimal(stored.text).value_or(fallback)) {
        fail("a number's text is not read as plain decimal or else the default");
    }
}

// The values as the window reads them at start-up.
struct Read {
    SettingRead<std::string> comName;
    SettingRead<std::int32_t> baudIndex;
    SettingRead<std::int32_t> formTop;
    SettingRead<std::int32_t> formLeft;
    std::vector<RememberedMount> drives;
};

Read readAll(const Store& store) {
    const auto at = [&store](std::string_view name) { return lookUp(store, name); };
    return {
        readTextSetting(at(kComNameSetting), "COM1"), readIntegerSetting(at(kBaudIndexSetting), 0),
        readIntegerSetting(at(kFormTopSetting), kDefaultFormPosition),
        readIntegerSetting(at(kFormLeftSetting), kDefaultFormPosition), readRememberedDrives(at)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Store store = storeOf(data, size);
    const Read read = readAll(store);

    const StoredSetting com = lookUp(store, kComNameSetting);
    if (read.comName.accepted != (com.kind != StoredSetting::Kind::OtherType) ||
        (com.kind == StoredSetting::Kind::Text && read.comName.value != com.text) ||
        (com.kind == StoredSetting::Kind::Missing && read.comName.value != "COM1")) {
        fail("the port is not the stored text, or the default when missing");
    }
    checkInteger(lookUp(store, kBaudIndexSetting), 0, read.baudIndex);
    checkInteger(lookUp(store, kFormTopSetting), kDefaultFormPosition, read.formTop);
    checkInteger(lookUp(store, kFormLeftSetting), kDefaultFormPosition, read.formLeft);
    const int baudSelection = baudSelectionForIndex(read.baudIndex.value);
    if (baudSelection < -1 || baudSelection > 7 ||
        (baudSelection >= 0 && baudSelection != read.baudIndex.value)) {
        fail("a baud-rate index selects an entry the list does not have");
    }

    std::int32_t last = -1;
    for (const RememberedMount& mount : read.drives) {
        const std::size_t drive = static_cast<std::size_t>(mount.drive);
        if (mount.drive <= last || mount.drive > 3) {
            fail("a remembered drive outside 0 to 3, out of order or twice");
        }
        last = mount.drive;
        const StoredSetting path = lookUp(store, kDrivePathSettings[drive]);
        const StoredSetting flag = lookUp(store, kDriveProtectedSettings[drive]);
        if (path.kind != StoredSetting::Kind::Text || path.text.empty() ||
            mount.path != path.text) {
            fail("a remembered drive's path is not its stored text");
        }
        if (mount.writeProtected != (flag.kind == StoredSetting::Kind::Text && flag.text == "1")) {
            fail("a remembered drive is protected by anything but \"1\"");
        }
    }

    // Only a start-up that read every value goes on to write them at shutdown.
    if (!read.comName.accepted || !read.baudIndex.accepted || !read.formTop.accepted ||
        !read.formLeft.accepted) {
        return 0;
    }
    Store written;
    std::vector<SettingWrite> writes =
        settingsToWrite(read.comName.value, baudSelection, read.formTop.value, read.formLeft.value);
    const std::vector<SettingWrite> drives = rememberedDrivesToWrite(read.drives);
    writes.insert(writes.end(), drives.begin(), drives.end());
    for (const SettingWrite& write : writes) {
        written[std::string(write.name)] = {StoredSetting::Kind::Text, write.text};
    }
    const Read again = readAll(written);
    if ((!read.comName.value.empty() && again.comName.value != read.comName.value) ||
        (baudSelection >= 0 && again.baudIndex.value != baudSelection) ||
        again.formTop.value != read.formTop.value || again.formLeft.value != read.formLeft.value ||
        again.drives != read.drives) {
        fail("what was read does not read back the same once written");
    }
    return 0;
}
