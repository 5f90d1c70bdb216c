// Feeds arbitrary files to the console server's state file parser (--state FILE) and checks
// what it promises:
// - a damaged file mounts nothing and is one error naming the file and the line, which passes
//   no control character on to the terminal or the log it is shown in;
// - a file that is read gives each drive at most once, from 0 to 15, each with a path;
// - what is read, written out again, reads back the same.
//
// Input: the file's bytes.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/session/mount_memory.h"

namespace {

using namespace corvid;

constexpr std::string_view kShownName = "drives.state";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "state file fuzz: %s\n", what);
    std::abort();
}

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const StateFileRead read = parseStateFile(text, kShownName);

    if (!read.error.empty()) {
        if (!read.mounts.empty()) {
            fail("a damaged file mounts drives");
        }
        const std::string named = "\"" + std::string(kShownName) + "\" line ";
        if (!read.error.starts_with(named)) {
            fail("an error does not name the file and the line");
        }
        if (hasControl(read.error)) {
            fail("an error passes a control character on");
        }
        return 0;
    }

    bool seen[kDriveSlots] = {};
    for (const RememberedMount& mount : read.mounts) {
        if (mount.drive < 0 || mount.drive >= kDriveSlots) {
            fail("a drive outside 0 to 15");
        }
        if (seen[mount.drive]) {
            fail("a drive given twice");
        }
        seen[mount.drive] = true;
        if (mount.path.empty()) {
            fail("a drive without a path");
        }
    }

    const StateFileRead again = parseStateFile(formatStateFile(read.mounts), kShownName);
    if (!again.error.empty() || again.mounts != read.mounts) {
        fail("what was read does not read back the same once written");
    }
    return 0;
}
