/*
 * Wraps one POSIX file descriptor and a read-only flag. `open` tries read-write and falls back to
 * read-only when only writing is refused; `createNew` creates exclusively. Reads and writes use
 * `pread`/`pwrite` at explicit offsets, so no file position is shared between calls, and
 * `wholeTransfer` loops until the bytes are moved. `lock` takes a non-blocking `flock`, and
 * `flush` pushes written data to storage. The free helpers read `errno`, so they must run right
 * after the failing call, before anything else can change it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/images/image_file.h"

namespace corvid {

namespace {
int fdOf(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// Repeats a pread or pwrite until all `size` bytes are moved, the end of the file is reached
// or the system refuses; returns how many were moved.
template <typename Step>
std::size_t wholeTransfer(std::size_t size, Step step) {
    // `step` receives the bytes done so far. For example, with `size` 4096, a first `pwrite` of
    // 1024 bytes then one of 3072 returns 4096. A result of 0 (end of file on a read) or an error
    // stops early, and the short count tells the caller.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}
}  // namespace

namespace {
// Adds `O_CLOEXEC` and retries when a signal interrupts the open.
int openRetrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
}  // namespace

// Errors that may mean only writing is denied: permissions (`EACCES`), a read-only file system
// (`EROFS`) or `EPERM`. Callers then retry read-only.
bool refusesOnlyWriting(std::int64_t systemError) {
    return systemError == EACCES || systemError == EROFS || systemError == EPERM;
}

// Disk full or quota exceeded; meaningful only while `errno` still holds the failing call's error.
bool lastErrorIsNoSpace() {
    return errno == ENOSPC || errno == EDQUOT;
}

std::string lastSystemErrorText() {
    return std::strerror(errno);
}

// Returns a closed `ImageFile` with `errorText` set on failure.
ImageFile ImageFile::open(const std::filesystem::path& path, std::string& errorText) {
    bool readOnlyOpen = false;
    int fd = openRetrying(path, O_RDWR);
    if (fd < 0 && refusesOnlyWriting(errno)) {
        const int writeError = errno;
        fd = openRetrying(path, O_RDONLY);
        readOnlyOpen = fd >= 0;
        if (fd < 0) {
            // Not even readable: the refusal of the first open is the reason to show.
            errno = writeError;
        }
    }
    if (fd < 0) {
        errorText = std::strerror(errno);
        return {};
    }
    struct stat info {};
    // Opening a folder read-only succeeds, so a folder is rejected here with the `EISDIR` text. If
    // `fstat` itself fails, the file is kept.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errorText = std::strerror(EISDIR);
        ::close(fd);
        return {};
    }
    errorText.clear();
    return ImageFile(fd, readOnlyOpen);
}

ImageFile ImageFile::createNew(const std::filesystem::path& path, std::string& errorText) {
    // `O_EXCL` fails if the path exists, links included; mode 0666 is narrowed by the umask.
    const int fd = openRetrying(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        errorText = errno == EEXIST ? "it exists" : std::strerror(errno);
        return {};
    }
    errorText.clear();
    return ImageFile(fd, false);
}

// Resets `readOnly` along with the handle, so a closed file reports nothing about its last
// opening.
void ImageFile::close() {
    if (isOpen()) {
        ::close(fdOf(handle));
        handle = kInvalid;
        readOnly = false;
    }
}

// Returns 0 when closed or when `fstat` fails, the same as for an empty file.
std::uint64_t ImageFile::size() const {
    struct stat info {};
    if (!isOpen() || ::fstat(fdOf(handle), &info) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// A link count of 0 means every name of the file was removed while it stayed open.
bool ImageFile::isDeleted() const {
    struct stat info {};
    return isOpen() && ::fstat(fdOf(handle), &info) == 0 && info.st_nlink == 0;
}

// Returns fewer bytes than `buf` holds when the file ends first. For example, a 10-byte file read
// at offset 8 into 4 bytes gives 2.
std::size_t ImageFile::readAt(std::uint64_t offset, std::span<std::uint8_t> buf) {
    if (!isOpen()) {
        return 0;
    }
    return wholeTransfer(buf.size(), [&](std::size_t done) {
        return ::pread(fdOf(handle), buf.data() + done, buf.size() - done,
                       static_cast<off_t>(offset + done));
    });
}

std::size_t ImageFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (!isOpen()) {
        return 0;
    }
    return wholeTransfer(data.size(), [&](std::size_t done) {
        return ::pwrite(fdOf(handle), data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + done));
    });
}

// `ftruncate` cuts the file or extends it with zeros; retried when a signal interrupts it.
bool ImageFile::resize(std::uint64_t bytes) {
    if (!isOpen()) {
        return false;
    }
    int result = 0;
    do {
        result = ::ftruncate(fdOf(handle), static_cast<off_t>(bytes));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// `LOCK_NB` makes the call return at once. `EWOULDBLOCK` means another opening holds a conflicting
// lock and gives `HeldByAnother`; any other error gives `Failed`.
LockOutcome ImageFile::lock(LockKind kind, std::string& errorText) {
    if (!isOpen()) {
        errorText = std::strerror(EBADF);
        return LockOutcome::Failed;
    }
    // flock, not fcntl locks: those belong to the process, so a second opening in it would
    // pass, and closing any descriptor of the file would drop them all. A flock belongs to
    // this opening alone, whatever else the program opens and closes.
    const int operation = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int result = 0;
    do {
        result = ::flock(fdOf(handle), operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const bool held = errno == EWOULDBLOCK;
        errorText = held ? "it is in use by another program" : std::strerror(errno);
        return held ? LockOutcome::HeldByAnother : LockOutcome::Failed;
    }
    errorText.clear();
    return LockOutcome::Taken;
}

// Device and inode of the open file; `nullopt` when closed or when `fstat` fails.
std::optional<FileIdentity> ImageFile::identity() const {
    struct stat info {};
    if (!isOpen() || ::fstat(fdOf(handle), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

// Opens the folder by path just to `fsync` it, then closes it; this commits the folder's entries,
// such as a new or renamed file.
bool syncFolder(const std::filesystem::path& folder, std::string& errorText) {
    const int fd = openRetrying(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        errorText = std::strerror(errno);
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    errorText = synced ? std::string() : std::string(std::strerror(errno));
    ::close(fd);
    return synced;
}

// On Apple systems, `F_FULLFSYNC` asks the drive to write out its cache, and `fsync` is tried if
// that is refused. Elsewhere, `fdatasync` writes the data and the metadata needed to read it back.
bool ImageFile::flush() {
    if (!isOpen()) {
        return false;
    }
#if defined(__APPLE__)
    return ::fcntl(fdOf(handle), F_FULLFSYNC) == 0 || ::fsync(fdOf(handle)) == 0;
#else
    return ::fdatasync(fdOf(handle)) == 0;
#endif
}

}  // namespace corvid
