/*
 * Wraps an open ImageDirectory so the page reaches images only through checked plain names.
 * Request names pass acceptName, and list offers only names that would pass it unchanged. Reads go
 * through existing, which turns each ImageDirectory::Found outcome into a refusal with an HTTP
 * status. Writes run begin, then filling the pending temporary file, then finish, or abandon on
 * failure; write performs that order in one call. pathOf and withoutPaths translate between image
 * names and the folder's full paths.
 */
#include "frontend/control_page/image_folder.h"

#include <algorithm>

#include "core/images/remembered_mounts.h"
#include "frontend/control_page/control_rules.h"
#include "platform/unicode_names.h"

namespace corvid::control {
namespace fs = std::filesystem;

namespace {

std::string inQuotes(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// Used by both existing and checkFresh, so a link gets the same 403 text whether it is read or
// written.
std::string linkRefusal(std::string_view name) {
    return "image " + inQuotes(name) + " is a link; links in the images folder are not followed";
}

}  // namespace

std::optional<ImageFolder> ImageFolder::open(const fs::path& dir, std::string& error) {
    // The drives remember where an image came from by the folder's full name.
    std::error_code code;
    // canonical also fails when the folder does not exist, so a missing folder is reported here
    // with the system's message and the path as given.
    const fs::path canonical = fs::canonical(dir, code);
    if (code) {
        error = "images folder " + inQuotes(dir.string()) + ": " + code.message();
        return std::nullopt;
    }
    std::string systemText;
    ImageDirectory directory = ImageDirectory::open(canonical, systemText);
    if (!directory.isOpen()) {
        error = "images folder " + inQuotes(dir.string()) + ": " + systemText;
        return std::nullopt;
    }
    return ImageFolder(std::move(directory));
}

ImageFolder::AcceptedName ImageFolder::acceptName(std::string_view requested) {
    if (const auto problem = imageNameProblem(requested)) {
        return {{}, Refusal{400, *problem}};
    }
    // Checking before composing means invalid input is refused for its name problem first; only a
    // name that passes is composed.
    std::optional<std::string> composed = composedForm(requested);
    if (!composed) {
        return {{}, Refusal{400, "the image name is not valid UTF-8"}};
    }
    // Composing can join characters; the result must pass as well.
    if (const auto problem = imageNameProblem(*composed)) {
        return {{}, Refusal{400, *problem}};
    }
    return {std::move(*composed), std::nullopt};
}

std::vector<ImageFolder::Entry> ImageFolder::list(std::string& error) const {
    std::string systemText;
    std::vector<Entry> entries;
    for (ImageDirectory::Entry& entry : directory.list(systemText)) {
        // A name not in composed form could not be asked for, so it is not offered.
        if (!imageNameProblem(entry.name) && composedForm(entry.name) == entry.name) {
            entries.push_back(Entry{std::move(entry.name), entry.bytes});
        }
    }
    // A listing error discards every entry gathered so far; the caller gets an empty list and the
    // message.
    if (!systemText.empty()) {
        error = "cannot list the images folder: " + systemText;
        return {};
    }
    // std::string compares bytes, so "Z.dsk" sorts before "a.dsk".
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

OpenedImage ImageFolder::existing(std::string_view name, bool forReadingOnly) const {
    // The name is checked but not composed here; it is opened exactly as given.
    if (const auto problem = imageNameProblem(name)) {
        return {{}, {}, Refusal{400, *problem}};
    }
    ImageDirectory::Opened opened = directory.openExisting(name, forReadingOnly);
    switch (opened.found) {
        case ImageDirectory::Found::Opened:
            return {std::move(opened.file), pathOf(name), std::nullopt};
        case ImageDirectory::Found::Missing:
            return {{}, {}, Refusal{404, "no image " + inQuotes(name) + " in the images folder"}};
        case ImageDirectory::Found::Link:
            return {{}, {}, Refusal{403, linkRefusal(name)}};
        case ImageDirectory::Found::NotRegular:
            return {{}, {}, Refusal{409, "image " + inQuotes(name) + " is not a regular file"}};
        // Failed, and any outcome not listed above, ends at the 409 below with the directory's
        // system text.
        case ImageDirectory::Found::Failed:
            break;
    }
    return {{}, {}, Refusal{409, "image " + inQuotes(name) + ": " + opened.systemText}};
}

std::optional<Refusal> ImageFolder::checkFresh(std::string_view name, bool overwrite) const {
    if (const auto problem = imageNameProblem(name)) {
        return Refusal{400, *problem};
    }
    // The file is opened read-only only to classify what holds the name; the open file itself is
    // dropped.
    const ImageDirectory::Found found = directory.openExisting(name, true).found;
    // Replacing a link would replace the link alone, while its name suggests its target.
    if (found == ImageDirectory::Found::Link) {
        return Refusal{403, linkRefusal(name)};
    }
    // With overwrite, every outcome except a link passes, including a folder or a failed open;
    // place in finish then decides.
    if (overwrite) {
        return std::nullopt;
    }
    // Anything else under the name counts too, a folder say.
    if (found != ImageDirectory::Found::Missing) {
        return Refusal{
            409, "image " + inQuotes(name) + " exists already (add ?overwrite=1 to replace it)"};
    }
    return std::nullopt;
}

std::optional<Refusal> ImageFolder::begin(std::string_view name, bool overwrite,
                                          Pending& pending) const {
    // Checked first, so no temporary file is created for a refused name.
    if (const auto refusal = checkFresh(name, overwrite)) {
        return refusal;
    }
    // A hidden name, so a half-written image never shows in the list.
    ImageDirectory::Temporary temporary = directory.createTemporary();
    if (!temporary.file.isOpen()) {
        return Refusal{507, "cannot write into the images folder: " + temporary.systemText};
    }
    // Pending is filled only on success; after a refusal it is left as it was.
    pending.file = std::move(temporary.file);
    pending.temporary = std::move(temporary.name);
    return std::nullopt;
}

std::optional<Refusal> ImageFolder::finish(Pending& pending, std::string_view name,
                                           bool overwrite) const {
    // The file is closed before place moves the temporary under the real name.
    pending.file.close();
    std::string systemText;
    const ImageDirectory::Placed placed =
        directory.place(pending.temporary, name, overwrite, systemText);
    if (placed == ImageDirectory::Placed::Done) {
        // Clearing the temporary name means a later abandon on this Pending calls no remove.
        pending.temporary.clear();
        return std::nullopt;
    }
    // On any failure the temporary is removed, so nothing is left behind under either name.
    abandon(pending);
    // NameTaken happens without overwrite when the name appeared after checkFresh passed.
    if (placed == ImageDirectory::Placed::NameTaken) {
        return Refusal{
            409, "image " + inQuotes(name) + " exists already (add ?overwrite=1 to replace it)"};
    }
    return Refusal{409, "cannot store image " + inQuotes(name) + ": " + systemText};
}

void ImageFolder::abandon(Pending& pending) const {
    pending.file.close();
    // Calling abandon again, or on a Pending that begin never filled, only closes the file.
    if (!pending.temporary.empty()) {
        directory.remove(pending.temporary);
        pending.temporary.clear();
    }
}

std::optional<Refusal> ImageFolder::write(
    std::string_view name, bool overwrite,
    const std::function<std::optional<Refusal>(ImageFile&)>& fill) const {
    Pending pending;
    if (auto refusal = begin(name, overwrite, pending)) {
        return refusal;
    }
    // A refusal from fill is returned unchanged once the temporary is gone.
    if (auto refusal = fill(pending.file)) {
        abandon(pending);
        return refusal;
    }
    return finish(pending, name, overwrite);
}

std::string ImageFolder::withoutPaths(std::string text, std::string_view name) const {
    const auto replaceAll = [&text](const std::string& from, std::string_view to) {
        for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    const auto utf8 = [](const fs::path& path) {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    };
    // The image's path goes first because it contains the folder's path. For example,
    // "/srv/img/a.dsk: no space" becomes "a.dsk: no space"; in the other order it would read "the
    // images folder/a.dsk".
    replaceAll(utf8(pathOf(name)), name);
    replaceAll(utf8(directory.path()), "the images folder");
    return text;
}

fs::path ImageFolder::pathOf(std::string_view name) const {
    // The result is the opened folder's canonical path joined with the name converted from UTF-8.
    return directory.path() / pathFromUtf8(std::string(name));
}

}  // namespace corvid::control
