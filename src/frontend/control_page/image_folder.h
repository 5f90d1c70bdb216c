#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::control {

// Why a request on the folder was turned down: an HTTP status and a one-line reason.
struct Refusal {
    int status = 400;
    std::string message;
};

struct ResolvedImage {
    std::filesystem::path path;
    std::optional<Refusal> refusal;
};

// The one folder the page may touch. Every name is checked as a plain file name, and every
// path is checked again after links are resolved, so nothing outside the folder is reachable.
class ImageFolder {
  public:
    struct Entry {
        std::string name;
        std::uint64_t bytes = 0;
    };

    static std::optional<ImageFolder> open(const std::filesystem::path& dir, std::string& error);

    const std::filesystem::path& root() const { return canonicalRoot; }

    // The images in the folder, by name; hidden files, folders and links out are left out.
    std::vector<Entry> list(std::string& error) const;
    // An image that must exist already, as a regular file inside the folder.
    ResolvedImage existing(std::string_view name) const;
    // Where a new image of this name goes; an existing one is refused unless `overwrite`.
    ResolvedImage fresh(std::string_view name, bool overwrite) const;
    // Writes the bytes to a temporary file in the folder and renames it into place, so a
    // failed upload leaves nothing behind.
    std::optional<Refusal> store(std::string_view name, std::string_view bytes,
                                 bool overwrite) const;

  private:
    explicit ImageFolder(std::filesystem::path root) : canonicalRoot(std::move(root)) {}
    bool inside(const std::filesystem::path& canonical) const;

    std::filesystem::path canonicalRoot;
};

}  // namespace corvid::control
