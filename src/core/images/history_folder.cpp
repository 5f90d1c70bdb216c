/*
 * Manages the hidden history folder that sits beside an image, through directory handles. The
 * image's parent folder is opened once, at construction. hold opens, or creates, the history
 * folder on demand and caches the handle, and each file operation calls it first. lock keeps an
 * exclusively locked file inside the folder. setAside and follow rename the folder within the
 * parent, releasing the held handles first; follow then retakes the lock if it had been held.
 * refuse records the first link or non-regular entry it meets, and later errors reuse that text.
 */
#include "core/images/history_folder.h"

namespace corvid {

namespace {
constexpr const char* kLockName = "lock";

std::string utf8Name(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}
}  // namespace

// "disk.img" gives ".disk.img.history" in the same folder, the same name folderNameFor builds.
std::filesystem::path historyFolderFor(const std::filesystem::path& image) {
    std::filesystem::path name = image.filename();
    return image.parent_path() / (std::filesystem::path(".") += name += ".history");
}

// An image given by bare name uses "." as its parent folder.
DiskHistoryFolder::DiskHistoryFolder(const std::filesystem::path& at, bool syncNew,
                                     std::optional<FileIdentity> opened)
    : parent(ImageDirectory::open(
          at.parent_path().empty() ? std::filesystem::path(".") : at.parent_path(), parentText)),
      imageName(utf8Name(at.filename())),
      name(utf8Name(historyFolderFor(at).filename())),
      image(opened),
      syncNames(syncNew) {}

std::string DiskHistoryFolder::folderNameFor(const std::string& image) {
    return "." + image + ".history";
}

void DiskHistoryFolder::refuse(ImageDirectory::Found found, const std::string& what) const {
    // The first reason sticks. Only Link and NotRegular set it; other outcomes leave it empty.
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
    // Computed before the open, so the parent is synced only when this call actually made the
    // folder.
    const bool made = create && !parent.has(name);
    ImageDirectory::Found found = ImageDirectory::Found::Failed;
    std::string systemText;
    ImageDirectory opened = parent.openFolder(name, create, found, systemText);
    if (found != ImageDirectory::Found::Opened) {
        refuse(found, "the history folder");
        // A recorded refusal takes precedence, then a missing folder, then the system's own text.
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
    // If the lock file is missing it is created. If another creator wins the race and the create
    // reports "it exists", the file is simply opened again.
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
        // Closing on failure leaves lockFile not open, so a later call starts over.
        lockFile.close();
        return false;
    }
    return true;
}

std::vector<std::string> DiskHistoryFolder::names() const {
    std::string error;
    // Errors are dropped here; a failure yields an empty list.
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
    // Passing false to hold means the folder must already exist; create never makes it.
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
    // A failed remove counts as an error only if the entry is still there, so removing a missing
    // name succeeds.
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
    // The handles are released even when the parent folder cannot be opened.
    if (!parent.isOpen()) {
        error = "its folder cannot be opened: " + parentText;
        return std::nullopt;
    }
    const std::string base = name + "." + tag;
    // It tries ".disk.img.history.TAG" first, then "…-2" up to "…-100", skipping names that are
    // taken.
    for (int n = 1; n <= 100; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        if (parent.has(target)) {
            continue;
        }
        // Renamed beneath the image's folder as an entry: a link is moved itself.
        switch (parent.place(name, target, false, error)) {
            case ImageDirectory::Placed::Done:
                // The folder is no longer under name, so an earlier refusal no longer applies.
                refused.clear();
                if (syncNames) {
                    parent.sync(error);
                }
                return target;
            case ImageDirectory::Placed::NameTaken:
                // The name was taken between the check and the rename, so the next suffix is
                // tried.
                continue;
            case ImageDirectory::Placed::Failed:
                return std::nullopt;
        }
    }
    error = "every name for it is taken";
    return std::nullopt;
}

HistoryFolder::ImageAt DiskHistoryFolder::imageAt(std::string& renamed) const {
    // Without the opened file's identity or a parent folder, the history stays under its name.
    if (!image || !parent.isOpen()) {
        return ImageAt::ItsName;
    }
    const std::optional<FileIdentity> named = parent.identityOf(imageName);
    if (named == image) {
        return ImageAt::ItsName;
    }
    const std::optional<std::string> now = parent.nameOf(*image);
    // The image counts as renamed only if no history folder already exists for its new name.
    if (now && !parent.has(folderNameFor(*now))) {
        renamed = *now;
        return ImageAt::Renamed;
    }
    // A name that names nothing claims no history: the folder waits where it is.
    return named ? ImageAt::Gone : ImageAt::ItsName;
}

std::optional<std::string> DiskHistoryFolder::follow(const std::string& renamed,
                                                     std::string& error) {
    const std::string target = folderNameFor(renamed);
    // When the folder is not held, nothing on disk moves; the next hold opens it under the new
    // name.
    const bool held = folder.isOpen();
    const bool locked = lockFile.isOpen();
    if (held) {
        // Only the folder held is moved, never whatever was put under its name meanwhile.
        if (parent.identityOf(name) != folder.identity()) {
            error = "its folder is no longer \"" + name + "\"";
            return std::nullopt;
        }
        // Let go first: a folder with a file open in it cannot be renamed everywhere.
        lockFile.close();
        folder = ImageDirectory();
        if (parent.place(name, target, false, error) != ImageDirectory::Placed::Done) {
            if (error.empty()) {
                error = "\"" + target + "\" is taken";
            }
            return std::nullopt;
        }
        if (syncNames) {
            parent.sync(error);
        }
    }
    // The names are updated whether or not a folder was moved.
    imageName = renamed;
    name = target;
    // The lock is retaken only if it was held before the move.
    if (locked && !lock(false, error)) {
        return std::nullopt;
    }
    return name;
}

}  // namespace corvid
