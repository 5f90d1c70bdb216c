/*
 * Keeps one open folder descriptor (`handle`) and its path (`named`), and resolves every name
 * relative to that descriptor with the `*at` calls, so all operations act on the folder that was
 * opened. `openExisting` opens a regular file without following links and sorts failures into
 * `Found` values. `createTemporary` and `place` write under a hidden random name and then move the
 * file to its final name, replacing or refusing a name that is already taken. `sync` commits the
 * folder's own entries to disk. `openFolder` opens a subfolder the same way, as a child whose path
 * extends this one, while `list` and `names` read entries through a second descriptor from
 * `openListing`.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/images/image_directory.h"

namespace corvid {

namespace {

// Handles are stored as `std::intptr_t`; the POSIX calls need the `int` descriptor back.
int fdOf(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// Opens `name` relative to the folder descriptor `dir`, retrying when a signal interrupts the
// call. `O_NOFOLLOW` makes a link as the last component fail with `ELOOP` instead of opening its
// target. `O_NOCTTY` keeps a terminal device from becoming the controlling terminal. Returns -1
// with `errno` set on failure.
int openAtRetrying(int dir, const std::string& name, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A stream over the folder's entries, read through a descriptor of its own (closedir closes
// it); none, with the system's text, when it cannot be had.
DIR* openListing(int folder, std::string& errorText) {
    // Opening "." relative to the folder gives a fresh descriptor for the same folder, so
    // `fdopendir`, and later `closedir`, can own it without touching the folder's own handle.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        errorText = std::strerror(errno);
        // `fdopendir` failed after the open succeeded; the new descriptor is closed here, since no
        // stream owns it.
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return dir;
}

// O_NONBLOCK keeps a FIFO swapped in under the name from stalling the open; it changes
// nothing for a regular file.
constexpr int kProbe = O_NONBLOCK;

// Builds ".upload-" followed by 12 hex digits, each drawn from `std::random_device`, giving names
// such as ".upload-3fa09c1be742". The leading dot keeps it out of ordinary listings; a name that
// already exists is dealt with by `createTemporary` trying again.
std::string hiddenName() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    std::string name = ".upload-";
    for (int i = 0; i < 12; ++i) {
        name.push_back(kHex[random() % 16]);
    }
    return name;
}

}  // namespace

// Retries the open when a signal interrupts it. On failure it returns a closed folder with
// `errorText` set. On success it clears `errorText` and keeps the path in `named`, which
// `openFolder` extends for children.
ImageDirectory ImageDirectory::open(const std::filesystem::path& dir, std::string& errorText) {
    ImageDirectory folder;
    int fd = -1;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        errorText = std::strerror(errno);
        return folder;
    }
    folder.handle = fd;
    folder.named = dir;
    errorText.clear();
    return folder;
}

// After closing, the handle becomes `kInvalid`, so a second call does nothing.
void ImageDirectory::close() {
    if (isOpen()) {
        ::close(fdOf(handle));
        handle = kInvalid;
    }
}

// Opens read-write unless `forReadingOnly` is set. `kProbe` stops a FIFO from blocking the open,
// and `fstat` below confirms the opened object is a regular file before `O_NONBLOCK` is cleared
// for real I/O.
ImageDirectory::Opened ImageDirectory::openExisting(std::string_view name,
                                                    bool forReadingOnly) const {
    Opened result;
    const std::string entry(name);
    bool readOnlyOpen = forReadingOnly;
    int fd = openAtRetrying(fdOf(handle), entry, (forReadingOnly ? O_RDONLY : O_RDWR) | kProbe);
    // When only write access is refused (`EACCES`, `EROFS` or `EPERM`), the file is tried again
    // read-only and the resulting `ImageFile` is marked read-only.
    if (fd < 0 && !forReadingOnly && refusesOnlyWriting(errno)) {
        const int writeError = errno;
        fd = openAtRetrying(fdOf(handle), entry, O_RDONLY | kProbe);
        readOnlyOpen = fd >= 0;
        if (fd < 0) {
            // Both opens failed, so the error of the first, preferred open is put back for the
            // classification below.
            errno = writeError;
        }
    }
    if (fd < 0) {
        // O_NOFOLLOW answers a link with ELOOP; a folder opened for writing says EISDIR.
        if (errno == ELOOP) {
            result.found = Found::Link;
        } else if (errno == EISDIR || errno == ENXIO) {
            // `ENXIO` is what `open` gives for a socket, or for a device with nothing behind it;
            // either counts as not a regular file.
            result.found = Found::NotRegular;
        } else if (errno == ENOENT) {
            result.found = Found::Missing;
        } else {
            result.found = Found::Failed;
            result.systemText = std::strerror(errno);
        }
        return result;
    }
    // Checks what was actually opened rather than the name, so a device or FIFO that got through
    // the open is rejected and its descriptor closed.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.found = Found::NotRegular;
        return result;
    }
    // Reads and writes of an image are meant to wait for the disk.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // `ImageFile` takes ownership of the descriptor; `readOnlyOpen` records whether only reading
    // was granted.
    result.file = ImageFile(fd, readOnlyOpen);
    result.found = Found::Opened;
    return result;
}

// Returns only regular files with their sizes. Each entry is checked with `fstatat` without
// following links, so links, subfolders and entries removed between `readdir` and `fstatat` are
// left out.
std::vector<ImageDirectory::Entry> ImageDirectory::list(std::string& errorText) const {
    std::vector<Entry> entries;
    DIR* dir = openListing(fdOf(handle), errorText);
    if (dir == nullptr) {
        return entries;
    }
    // `readdir` returns null both at the end and on error; `errno` is zeroed before each call so
    // that a nonzero value afterwards means a read error.
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        struct stat info {};
        if (::fstatat(fdOf(handle), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            entries.push_back(Entry{item->d_name, static_cast<std::uint64_t>(info.st_size)});
        }
        errno = 0;
    }
    // An empty `errorText` means the whole folder was read; otherwise the entries gathered before
    // the error are still returned.
    errorText = errno != 0 ? std::strerror(errno) : std::string();
    ::closedir(dir);
    return entries;
}

// Makes up to 16 attempts with fresh random names. `O_CREAT|O_EXCL` fails with `EEXIST` rather
// than reuse an existing file. Any other error ends the loop at once. Mode 0644 is further
// narrowed by the umask.
ImageDirectory::Temporary ImageDirectory::createTemporary() const {
    Temporary result;
    for (int attempt = 0; attempt < 16; ++attempt) {
        result.name = hiddenName();
        const int fd = openAtRetrying(fdOf(handle), result.name, O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            result.file = ImageFile(fd, false);
            result.systemText.clear();
            return result;
        }
        result.systemText = std::strerror(errno);
        // Only a name collision is worth another try; errors such as a full disk or lack of
        // permission would repeat on every name.
        if (errno != EEXIST) {
            break;
        }
    }
    // An empty name tells the caller that no file was created; `systemText` keeps the last error.
    result.name.clear();
    return result;
}

// Moves `temporary` to `name` within this folder. With `replace`, `renameat` swaps the new file
// in, and any file under `name` is replaced. Without it, an existing `name` is never overwritten
// and the result is `NameTaken`.
ImageDirectory::Placed ImageDirectory::place(std::string_view temporary, std::string_view name,
                                             bool replace, std::string& systemText) const {
    const std::string from(temporary);
    const std::string to(name);
    const int dir = fdOf(handle);
    if (replace) {
        if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) {
            return Placed::Done;
        }
        systemText = std::strerror(errno);
        return Placed::Failed;
    }
#if defined(RENAME_NOREPLACE)
    // `RENAME_NOREPLACE` makes the rename fail with `EEXIST` instead of replacing. `EINVAL` (a
    // file system without support) and `ENOSYS` (a kernel without the call) fall through to the
    // link below.
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) {
        return Placed::Done;
    }
    if (errno == EEXIST) {
        return Placed::NameTaken;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        systemText = std::strerror(errno);
        return Placed::Failed;
    }
#endif
    // Where the file system cannot rename without replacing, a second link to the file
    // takes the name only if it is free.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
        ::unlinkat(dir, from.c_str(), 0);
        // After the link, the file is reachable under `name`, so the temporary name is dropped;
        // the result is `Done` whatever `unlinkat` returns.
        return Placed::Done;
    }
    // `linkat` refuses an existing target with `EEXIST`, the same signal as `RENAME_NOREPLACE`.
    if (errno == EEXIST) {
        return Placed::NameTaken;
    }
    systemText = std::strerror(errno);
    return Placed::Failed;
}

// Flag 0 removes only non-folder entries. Returns false on any failure, a missing name included.
bool ImageDirectory::remove(std::string_view name) const {
    return ::unlinkat(fdOf(handle), std::string(name).c_str(), 0) == 0;
}

// True for any entry under the name: file, folder or link. Links are not followed, so a dangling
// link still counts.
bool ImageDirectory::has(std::string_view name) const {
    struct stat info {};
    return ::fstatat(fdOf(handle), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Every entry name except "." and "..", whatever its type, hidden temporaries included. `errno` is
// handled as in `list`.
std::vector<std::string> ImageDirectory::names(std::string& errorText) const {
    std::vector<std::string> found;
    DIR* dir = openListing(fdOf(handle), errorText);
    if (dir == nullptr) {
        return found;
    }
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..") {
            found.emplace_back(name);
        }
        errno = 0;
    }
    errorText = errno != 0 ? std::strerror(errno) : std::string();
    ::closedir(dir);
    return found;
}

// Creates the file exclusively; `found` becomes `Opened` only on success. An existing name gives
// the fixed text "it exists" instead of the system's.
ImageDirectory::Opened ImageDirectory::createNew(std::string_view name) const {
    Opened result;
    const int fd = openAtRetrying(fdOf(handle), std::string(name), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        result.systemText = errno == EEXIST ? std::string("it exists") : std::strerror(errno);
        return result;
    }
    result.file = ImageFile(fd, false);
    result.found = Found::Opened;
    return result;
}

// `found` starts as `Failed`, and `systemText` is set only for errors not described by a `Found`
// value. With `create`, an existing folder is not an error: it is simply opened.
ImageDirectory ImageDirectory::openFolder(std::string_view name, bool create, Found& found,
                                          std::string& systemText) const {
    ImageDirectory result;
    found = Found::Failed;
    systemText.clear();
    const std::string entry(name);
    if (create && ::mkdirat(fdOf(handle), entry.c_str(), 0755) != 0 && errno != EEXIST) {
        systemText = std::strerror(errno);
        return result;
    }
    // `O_DIRECTORY` makes the open fail with `ENOTDIR` for a non-folder; `O_NOFOLLOW` makes it
    // fail with `ELOOP` for a link.
    const int fd = openAtRetrying(fdOf(handle), entry, O_RDONLY | O_DIRECTORY);
    struct stat info {};
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            found = Found::Missing;
        } else if (error == ELOOP || error == ENOTDIR) {
            // Either may answer a link, depending on the system: ask what the name is.
            const bool link =
                ::fstatat(fdOf(handle), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode);
            // For example, a regular file gives `ENOTDIR`, and `fstatat` shows it is not a link,
            // so the result is `NotRegular`. A link with `ELOOP` gives `Link` without needing the
            // check.
            found = link || error == ELOOP ? Found::Link : Found::NotRegular;
        } else {
            systemText = std::strerror(error);
        }
        return result;
    }
    // Confirms the opened object is a folder, in case the open call let something else through.
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
        ::close(fd);
        found = Found::NotRegular;
        return result;
    }
    result.handle = fd;
    // The child's path is the parent's plus the entry, e.g. "images" under "/data" gives
    // "/data/images".
    result.named = named / std::filesystem::path(entry);
    found = Found::Opened;
    return result;
}

// Device and inode numbers of the entry itself, without following links. A link gives `nullopt`,
// as does a missing name.
std::optional<FileIdentity> ImageDirectory::identityOf(std::string_view name) const {
    struct stat info {};
    if (::fstatat(fdOf(handle), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(info.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

// Identity of this folder through its descriptor; `nullopt` when closed or when `fstat` fails.
std::optional<FileIdentity> ImageDirectory::identity() const {
    struct stat info {};
    if (!isOpen() || ::fstat(fdOf(handle), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

// `fsync` on the folder descriptor commits its entries, such as creations, renames and removals,
// to storage.
bool ImageDirectory::sync(std::string& errorText) const {
    if (::fsync(fdOf(handle)) != 0) {
        errorText = std::strerror(errno);
        return false;
    }
    errorText.clear();
    return true;
}

}  // namespace corvid
