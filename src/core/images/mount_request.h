#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include "core/images/history_folder.h"
#include "core/images/image_file.h"

namespace corvid {

// One image to put into a drive slot, whichever way it came. Every front end builds one and
// sends it down the one path to the slots; it is moved, never copied, since it may hold the
// open file itself.
struct MountRequest {
    // The file `path` names, opened by the slots.
    struct ByName {};
    // A file opened already (beneath a folder the caller checked), so that what was checked is
    // what is served.
    struct Opened {
        ImageFile file;
    };
    // An image kept elsewhere than in a file of the system (in memory), with its history in
    // `history` (none kept when null or when histories are off); no other drive shares it.
    struct Elsewhere {
        std::unique_ptr<StoredFile> image;
        std::unique_ptr<HistoryFolder> history;
    };

    std::int32_t drive = 0;
    // What the drive shows and remembers; only a request by name opens it.
    std::filesystem::path path;
    // A file that can only be read is mounted protected whatever this says.
    bool writeProtect = false;
    // The drive serves reads and writes, but the writes stay in memory and go when the drive
    // is unmounted; the image never changes.
    bool scratch = false;
    std::variant<ByName, Opened, Elsewhere> source;

    static MountRequest byName(std::int32_t drive, std::filesystem::path path,
                               bool writeProtect = false, bool scratch = false) {
        return {drive, std::move(path), writeProtect, scratch, ByName{}};
    }
    static MountRequest opened(std::int32_t drive, ImageFile file, std::filesystem::path path,
                               bool writeProtect = false, bool scratch = false) {
        return {drive, std::move(path), writeProtect, scratch, Opened{std::move(file)}};
    }
    static MountRequest elsewhere(std::int32_t drive, std::unique_ptr<StoredFile> image,
                                  std::unique_ptr<HistoryFolder> history,
                                  std::filesystem::path path, bool writeProtect = false) {
        return {drive, std::move(path), writeProtect, false,
                Elsewhere{std::move(image), std::move(history)}};
    }
};

}  // namespace corvid
