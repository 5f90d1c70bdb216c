#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/image_directory.h"
#include "core/images/image_file.h"
#include "frontend/control_page/control_rules.h"

namespace corvid::control {

// An image of the folder, opened.
struct OpenedImage {
    ImageFile file;
    // Where the drive shows it came from.
    std::filesystem::path path;
    std::optional<Refusal> refusal;
};

// The one folder the page may touch, held open from the start. Every name is checked as a
// plain file name and opened beneath the folder without following links; the open file is
// what is served, so nothing swapped in under the name afterwards is ever reached.
class ImageFolder {
  public:
    struct Entry {
        std::string name;
        std::uint64_t bytes = 0;
    };

    static std::optional<ImageFolder> open(const std::filesystem::path& dir, std::string& error);

    // A name as the folder keeps it, composed (NFC) so that both forms of an accented name
    // mean one file, and checked as a plain file name; or why it cannot be one. Every name a
    // request gives goes through here first.
    struct AcceptedName {
        std::string name;
        std::optional<Refusal> refusal;
    };
    static AcceptedName acceptName(std::string_view requested);

    // The images in the folder, by name; hidden files, folders and links are left out.
    std::vector<Entry> list(std::string& error) const;
    // An image that exists already, as a regular file in the folder.
    OpenedImage existing(std::string_view name, bool forReadingOnly) const;
    // Whether a new image may take this name, before anything is written; an existing one
    // is refused unless `overwrite`.
    std::optional<Refusal> checkFresh(std::string_view name, bool overwrite) const;

    // A new image being written: a hidden temporary file in the folder, given its name only
    // once it is whole, so a failed or cut-off write leaves nothing behind and never a half
    // image under the name.
    struct Pending {
        ImageFile file;
        std::string temporary;
    };
    std::optional<Refusal> begin(std::string_view name, bool overwrite, Pending& pending) const;
    // Without `overwrite` a name taken meanwhile is never replaced.
    std::optional<Refusal> finish(Pending& pending, std::string_view name, bool overwrite) const;
    void abandon(Pending& pending) const;

    // begin, `fill`, then finish (or abandon when `fill` returns a refusal).
    std::optional<Refusal> write(
        std::string_view name, bool overwrite,
        const std::function<std::optional<Refusal>(ImageFile&)>& fill) const;

    // The path a drive shows for an image of the folder.
    std::filesystem::path pathOf(std::string_view name) const;
    // `text` with the image's path put as its name, and the folder's as "the images folder":
    // what the page says never shows where the server keeps its files.
    std::string withoutPaths(std::string text, std::string_view name) const;

  private:
    explicit ImageFolder(ImageDirectory dir) : directory(std::move(dir)) {}

    ImageDirectory directory;
};

}  // namespace corvid::control
