#include "core/images/history_folder.h"

#include <system_error>

namespace corvid {

namespace {
constexpr const char* kLockName = "lock";

std::string systemText(const std::error_code& code) {
    std::string text = code.message();
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}
}  // namespace

std::filesystem::path historyFolderFor(const std::filesystem::path& image) {
    std::filesystem::path name = image.filename();
    return image.parent_path() / (std::filesystem::path(".") += name += ".history");
}

DiskHistoryFolder::DiskHistoryFolder(std::filesystem::path at, bool syncNew)
    : folder(std::move(at)), syncNames(syncNew) {}

bool DiskHistoryFolder::exists() const {
    std::error_code code;
    return std::filesystem::is_directory(folder, code);
}

bool DiskHistoryFolder::lock(bool create, std::string& error) {
    if (lockFile.isOpen()) {
        return true;
    }
    std::error_code code;
    if (create && !exists()) {
        if (!std::filesystem::create_directory(folder, code) && code) {
            error = systemText(code);
            return false;
        }
        if (syncNames &&
            !syncFolder(folder.parent_path().empty() ? "." : folder.parent_path(), error)) {
            return false;
        }
    }
    const std::filesystem::path lockPath = folder / kLockName;
    lockFile = ImageFile::open(lockPath, error);
    if (!lockFile.isOpen()) {
        lockFile = ImageFile::createNew(lockPath, error);
        if (!lockFile.isOpen() && error == "it exists") {
            lockFile = ImageFile::open(lockPath, error);
        }
    }
    if (!lockFile.isOpen()) {
        return false;
    }
    if (!lockFile.lockExclusive(error)) {
        lockFile.close();
        return false;
    }
    return true;
}

std::vector<std::string> DiskHistoryFolder::names() const {
    std::vector<std::string> found;
    std::error_code code;
    for (std::filesystem::directory_iterator it(folder, code), end; !code && it != end;
         it.increment(code)) {
        const std::u8string name = it->path().filename().u8string();
        found.emplace_back(name.begin(), name.end());
    }
    return found;
}

std::unique_ptr<StoredFile> DiskHistoryFolder::open(const std::string& name, std::string& error) {
    auto file = std::make_unique<ImageFile>(ImageFile::open(folder / name, error));
    if (!file->isOpen()) {
        return nullptr;
    }
    return file;
}

std::unique_ptr<StoredFile> DiskHistoryFolder::create(const std::string& name, std::string& error) {
    std::error_code code;
    std::filesystem::remove(folder / name, code);
    auto file = std::make_unique<ImageFile>(ImageFile::createNew(folder / name, error));
    if (!file->isOpen()) {
        return nullptr;
    }
    return file;
}

bool DiskHistoryFolder::remove(const std::string& name, std::string& error) {
    std::error_code code;
    std::filesystem::remove(folder / name, code);
    if (code) {
        error = systemText(code);
        return false;
    }
    return true;
}

bool DiskHistoryFolder::sync(std::string& error) {
    return syncFolder(folder, error);
}

std::optional<std::string> DiskHistoryFolder::setAside(const std::string& tag, std::string& error) {
    // Let go first: a folder with a file open in it cannot be renamed everywhere.
    lockFile.close();
    const std::u8string own = folder.filename().u8string();
    const std::string base = std::string(own.begin(), own.end()) + "." + tag;
    for (int n = 1; n <= 100; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        const std::filesystem::path target =
            folder.parent_path() / std::filesystem::path(std::u8string(name.begin(), name.end()));
        std::error_code code;
        if (std::filesystem::exists(target, code) || code) {
            continue;
        }
        std::filesystem::rename(folder, target, code);
        if (code) {
            error = systemText(code);
            return std::nullopt;
        }
        if (syncNames) {
            syncFolder(folder.parent_path().empty() ? "." : folder.parent_path(), error);
        }
        return name;
    }
    error = "every name for it is taken";
    return std::nullopt;
}

}  // namespace corvid
