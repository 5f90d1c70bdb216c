#include "frontend/control_page/image_folder.h"

#include <algorithm>

#include <QFile>
#include <QString>
#include <QTemporaryFile>

#include "frontend/control_page/control_rules.h"

namespace corvid::control {
namespace fs = std::filesystem;

namespace {

std::string inQuotes(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

QString qtPath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

std::optional<ImageFolder> ImageFolder::open(const fs::path& dir, std::string& error) {
    std::error_code code;
    const fs::path canonical = fs::canonical(dir, code);
    if (code) {
        error = "images folder " + inQuotes(dir.string()) + ": " + code.message();
        return std::nullopt;
    }
    if (!fs::is_directory(canonical, code)) {
        error = "images folder " + inQuotes(dir.string()) + " is not a folder";
        return std::nullopt;
    }
    return ImageFolder(canonical);
}

bool ImageFolder::inside(const fs::path& canonical) const {
    const auto [rootEnd, pathAt] = std::mismatch(canonicalRoot.begin(), canonicalRoot.end(),
                                                 canonical.begin(), canonical.end());
    return rootEnd == canonicalRoot.end() && pathAt != canonical.end();
}

std::vector<ImageFolder::Entry> ImageFolder::list(std::string& error) const {
    std::vector<Entry> entries;
    std::error_code code;
    for (fs::directory_iterator it(canonicalRoot, code), end; !code && it != end;
         it.increment(code)) {
        const std::string name = it->path().filename().string();
        if (imageNameProblem(name)) {
            continue;
        }
        const ResolvedImage image = existing(name);
        if (image.refusal) {
            continue;
        }
        std::error_code sizeCode;
        const auto bytes = fs::file_size(image.path, sizeCode);
        if (!sizeCode) {
            entries.push_back(Entry{name, bytes});
        }
    }
    if (code) {
        error = "cannot list the images folder: " + code.message();
        return {};
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

ResolvedImage ImageFolder::existing(std::string_view name) const {
    if (const auto problem = imageNameProblem(name)) {
        return {{}, Refusal{400, *problem}};
    }
    std::error_code code;
    const fs::path canonical = fs::canonical(canonicalRoot / fs::path(name), code);
    if (code) {
        if (code == std::errc::no_such_file_or_directory) {
            return {{}, Refusal{404, "no image " + inQuotes(name) + " in the images folder"}};
        }
        return {{}, Refusal{409, "image " + inQuotes(name) + ": " + code.message()}};
    }
    if (!inside(canonical)) {
        return {{}, Refusal{403, "image " + inQuotes(name) + " links outside the images folder"}};
    }
    if (!fs::is_regular_file(canonical, code)) {
        return {{}, Refusal{409, "image " + inQuotes(name) + " is not a regular file"}};
    }
    return {canonical, std::nullopt};
}

ResolvedImage ImageFolder::fresh(std::string_view name, bool overwrite) const {
    if (const auto problem = imageNameProblem(name)) {
        return {{}, Refusal{400, *problem}};
    }
    const fs::path path = canonicalRoot / fs::path(name);
    std::error_code code;
    const auto status = fs::symlink_status(path, code);
    if (!fs::exists(status)) {
        return {path, std::nullopt};
    }
    if (!overwrite) {
        return {{},
                Refusal{409, "image " + inQuotes(name) +
                                 " exists already (add ?overwrite=1 to replace it)"}};
    }
    // Replacing a link would leave its target untouched while the page says it changed.
    ResolvedImage current = existing(name);
    if (current.refusal) {
        return current;
    }
    if (fs::is_symlink(status)) {
        return {{}, Refusal{409, "image " + inQuotes(name) + " is a link; it is not replaced"}};
    }
    return {path, std::nullopt};
}

std::optional<Refusal> ImageFolder::store(std::string_view name, std::string_view bytes,
                                          bool overwrite) const {
    const ResolvedImage target = fresh(name, overwrite);
    if (target.refusal) {
        return target.refusal;
    }
    // A hidden name, so a half-written upload never shows in the list.
    QTemporaryFile temp(qtPath(canonicalRoot / ".upload-XXXXXX"));
    if (!temp.open()) {
        return Refusal{507,
                       "cannot write into the images folder: " + temp.errorString().toStdString()};
    }
    if (temp.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size()) ||
        !temp.flush()) {
        return Refusal{
            507, "cannot write image " + inQuotes(name) + ": " + temp.errorString().toStdString()};
    }
    temp.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (overwrite) {
        temp.close();
        std::error_code code;
        fs::rename(temp.fileName().toStdString(), target.path, code);
        if (code) {
            return Refusal{409, "cannot replace image " + inQuotes(name) + ": " + code.message()};
        }
        temp.setAutoRemove(false);
        return std::nullopt;
    }
    // Renaming the open temporary file never replaces a file, even one that appeared just now.
    if (!temp.rename(qtPath(target.path))) {
        return Refusal{
            409, "cannot store image " + inQuotes(name) + ": " + temp.errorString().toStdString()};
    }
    // The object now names the image itself, which must outlive it.
    temp.setAutoRemove(false);
    return std::nullopt;
}

}  // namespace corvid::control
