#include "core/images/history_folder.h"

namespace corvid {

namespace {
constexpr const char* kLockName = "lock";

std::string utf8Name(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}
}  // namespace

std::filesystem::path historyFolderFor(const std::filesystem::path& image) {
    std::filesystem::path name = image.filename();
    return image.parent_path() / (std::filesystem::path(".") += name += ".history");
}

DiskHistoryFolder::DiskHistoryFolder(const std::filesystem::path& image, bool syncNew)
    : parent(ImageDirectory::open(
          image.parent_path().empty() ? std::filesystem::path(".") : image.parent_path(),
          parentText)),
      name(utf8Name(historyFolderFor(image).filename())),
      syncNames(syncNew) {}

void DiskHistoryFolder::refuse(ImageDirectory::Found found, const std::string& what) const {
    if (!refused.empty()) {
        return;
    }
    if (found == ImageDirectory::Found::Link) {
        refused = what + " is a link";
    } else if (found == ImageDirectory::Found::NotRegular) {
        refused =
            what + (what == "the history folder" ? " is not a folder" : " is not a regular file");
    }
}

bool DiskHistoryFolder::exists() const {
    return parent.isOpen() && parent.has(name);
}

bool DiskHistoryFolder::hold(bool create, std::string& error) const {
    if (folder.isOpen()) {
        return true;
    }
    if (!parent.isOpen()) {
        error = "its folder cannot be opened: " + parentText;
        return false;
    }
    const bool made = create && !parent.has(name);
    ImageDirectory::Found found = ImageDirectory::Found::Failed;
    std::string systemText;
    ImageDirectory opened = parent.openFolder(name, create, found, systemText);
    if (found != ImageDirectory::Found::Opened) {
        refuse(found, "the history folder");
        error = !refused.empty()                          ? refused
                : found == ImageDirectory::Found::Missing ? "there is no history folder"
                                                          : systemText;
        return false;
    }
    if (made && syncNames && !parent.sync(error)) {
        return false;
    }
    folder = std::move(opened);
    return true;
}

bool DiskHistoryFolder::lock(bool create, std::string& error) {
    if (lockFile.isOpen()) {
        return true;
    }
    if (!hold(create, error)) {
        return false;
    }
    ImageDirectory::Opened opened = folder.openExisting(kLockName, false);
    if (opened.found == ImageDirectory::Found::Missing) {
        opened = folder.createNew(kLockName);
        if (opened.found != ImageDirectory::Found::Opened && opened.systemText == "it exists") {
            opened = folder.openExisting(kLockName, false);
        }
    }
    if (opened.found != ImageDirectory::Found::Opened) {
        refuse(opened.found, "its lock file");
        error = !refused.empty() ? refused : opened.systemText;
        return false;
    }
    lockFile = std::move(opened.file);
    if (!lockFile.lockExclusive(error)) {
        lockFile.close();
        return false;
    }
    return true;
}

std::vector<std::string> DiskHistoryFolder::names() const {
    std::string error;
    if (!hold(false, error)) {
        return {};
    }
    return folder.names(error);
}

std::unique_ptr<StoredFile> DiskHistoryFolder::open(const std::string& file, std::string& error) {
    if (!hold(false, error)) {
        return nullptr;
    }
    ImageDirectory::Opened opened = folder.openExisting(file, false);
    if (opened.found != ImageDirectory::Found::Opened) {
        refuse(opened.found, "\"" + file + "\" in the history");
        error = opened.found == ImageDirectory::Found::Missing ? "there is no such file"
                : !opened.systemText.empty()                   ? opened.systemText
                                                               : refused;
        return nullptr;
    }
    return std::make_unique<ImageFile>(std::move(opened.file));
}

std::unique_ptr<StoredFile> DiskHistoryFolder::create(const std::string& file, std::string& error) {
    if (!hold(false, error)) {
        return nullptr;
    }
    // An entry of the name goes as itself: a link is removed, never its target.
    folder.remove(file);
    ImageDirectory::Opened made = folder.createNew(file);
    if (made.found != ImageDirectory::Found::Opened) {
        error = made.systemText;
        return nullptr;
    }
    return std::make_unique<ImageFile>(std::move(made.file));
}

bool DiskHistoryFolder::remove(const std::string& file, std::string& error) {
    if (!hold(false, error)) {
        return false;
    }
    if (!folder.remove(file) && folder.has(file)) {
        error = lastSystemErrorText();
        return false;
    }
    return true;
}

bool DiskHistoryFolder::sync(std::string& error) {
    return hold(false, error) && folder.sync(error);
}

std::optional<std::string> DiskHistoryFolder::setAside(const std::string& tag, std::string& error) {
    // Let go first: a folder with a file open in it cannot be renamed everywhere.
    lockFile.close();
    folder = ImageDirectory();
    if (!parent.isOpen()) {
        error = "its folder cannot be opened: " + parentText;
        return std::nullopt;
    }
    const std::string base = name + "." + tag;
    for (int n = 1; n <= 100; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        if (parent.has(target)) {
            continue;
        }
        // Renamed beneath the image's folder as an entry: a link is moved itself.
        switch (parent.place(name, target, false, error)) {
            case ImageDirectory::Placed::Done:
                refused.clear();
                if (syncNames) {
                    parent.sync(error);
                }
                return target;
            case ImageDirectory::Placed::NameTaken:
                continue;
            case ImageDirectory::Placed::Failed:
                return std::nullopt;
        }
    }
    error = "every name for it is taken";
    return std::nullopt;
}

}  // namespace corvid
