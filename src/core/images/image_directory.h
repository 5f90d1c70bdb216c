#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/image_file.h"

namespace corvid {

// One folder held open, whose files are reached by a single plain name relative to it and
// never through a link. What is opened is checked after opening and handed on as the open
// file, so a name swapped for a link between a check and a use cannot lead outside the
// folder. One implementation file per platform.
class ImageDirectory {
  public:
    ImageDirectory() = default;
    ImageDirectory(ImageDirectory&& other) noexcept;
    ImageDirectory& operator=(ImageDirectory&& other) noexcept;
    ImageDirectory(const ImageDirectory&) = delete;
    ImageDirectory& operator=(const ImageDirectory&) = delete;
    ~ImageDirectory();

    // On failure the result is closed and errorText holds the system's own text.
    static ImageDirectory open(const std::filesystem::path& dir, std::string& errorText);
    bool isOpen() const { return handle != kInvalid; }
    // The folder as it was named when opened; for mounting (the drives remember paths) and
    // never for opening.
    const std::filesystem::path& path() const { return named; }

    enum class Found {
        Opened,
        Missing,
        // A symbolic link, junction or other reparse point: never followed.
        Link,
        // A folder, a device or a pipe: never opened.
        NotRegular,
        Failed,
    };
    struct Opened {
        ImageFile file;
        Found found = Found::Failed;
        // The system's own text when Failed.
        std::string systemText;
    };
    // An existing regular file directly in this folder, for reading and writing (or reading
    // only where writing is refused, as ImageFile::open does), or for reading alone.
    // `name` must already be a plain file name.
    Opened openExisting(std::string_view name, bool forReadingOnly) const;

    struct Entry {
        std::string name;
        std::uint64_t bytes = 0;
    };
    // The regular files of the folder, unsorted; links, folders and devices are left out.
    std::vector<Entry> list(std::string& errorText) const;

    struct Temporary {
        ImageFile file;
        std::string name;
        std::string systemText;
    };
    // A new, empty, hidden file with a name of its own, open for writing.
    Temporary createTemporary() const;

    enum class Placed { Done, NameTaken, Failed };
    // Gives a file made by createTemporary its final name. Without `replace`, a name that
    // is taken (by anything, even a file that appeared a moment ago) is never replaced;
    // with it, an entry of that name is replaced as an entry, so a link is replaced itself
    // and its target is left alone.
    Placed place(std::string_view temporary, std::string_view name, bool replace,
                 std::string& systemText) const;
    // Removes an entry (never following a link); false when it was not there or could not go.
    bool remove(std::string_view name) const;

    // Whether anything of the name is in the folder: a link counts, whatever it points at.
    bool has(std::string_view name) const;
    // Every name in the folder but "." and "..": links, folders and devices too.
    std::vector<std::string> names(std::string& errorText) const;
    // A new regular file directly in this folder, open for reading and writing; never opens or
    // replaces anything of the name. Failed with "it exists" when the name is taken.
    Opened createNew(std::string_view name) const;

    // A folder directly in this one, held open like this one; made first when it is missing
    // and `create` says so. A link is never followed, even to a folder. Closed unless `found`
    // says Opened; `systemText` holds the system's own text when Failed.
    ImageDirectory openFolder(std::string_view name, bool create, Found& found,
                              std::string& systemText) const;
    // Which file or folder `name` is, never through a link: null for a link or a missing name.
    std::optional<FileIdentity> identityOf(std::string_view name) const;
    // Which folder this one is.
    std::optional<FileIdentity> identity() const;
    // The name of the regular file `file` in this folder (never a link to it); null when it
    // has none here.
    std::optional<std::string> nameOf(const FileIdentity& file) const;
    // Makes the names created, renamed and removed in the folder durable (a no-op where the
    // system keeps them so by itself).
    bool sync(std::string& errorText) const;

  private:
    // A file descriptor on POSIX, a HANDLE on Windows.
    static constexpr std::intptr_t kInvalid = -1;
    void close();

    std::intptr_t handle = kInvalid;
    std::filesystem::path named;
    // Windows: the folder's final path, since names are opened below it by path.
    std::wstring finalPath;
};

}  // namespace corvid
