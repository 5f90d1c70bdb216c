// What a held-open folder does the same on every platform; the rest is in
// image_directory_<platform>.cpp.
#include "core/images/image_directory.h"

#include <utility>

namespace corvid {

// Takes the other's handle and leaves kInvalid behind, so the moved-from folder's destructor
// closes nothing and the handle is closed only once.
ImageDirectory::ImageDirectory(ImageDirectory&& other) noexcept
    : handle(std::exchange(other.handle, kInvalid)),
      named(std::move(other.named)),
      finalPath(std::move(other.finalPath)) {}

ImageDirectory& ImageDirectory::operator=(ImageDirectory&& other) noexcept {
    if (this != &other) {
        // Closes this folder's own handle first; otherwise overwriting it would leave it open.
        close();
        handle = std::exchange(other.handle, kInvalid);
        named = std::move(other.named);
        finalPath = std::move(other.finalPath);
    }
    return *this;
}

ImageDirectory::~ImageDirectory() {
    close();
}

// Compares each listed regular file's identity with `file` and returns the first match; the list's
// error text is dropped, and a failed listing just finds fewer names.
std::optional<std::string> ImageDirectory::nameOf(const FileIdentity& file) const {
    std::string errorText;
    for (const Entry& entry : list(errorText)) {
        if (identityOf(entry.name) == file) {
            return entry.name;
        }
    }
    return std::nullopt;
}

}  // namespace corvid
