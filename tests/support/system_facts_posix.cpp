/*
 * Answers the tests' questions about the system on POSIX. Error texts come from strerror, scratch
 * folders from mkdtemp, and memory from residentKiB for this process's id. WriteLimit lowers the
 * process's file-size limit and ignores SIGXFSZ, then restores both when destroyed. ReadOnlyFile
 * drops a file to owner-read for ordinary users; for root it sets the Linux immutable attribute
 * through setImmutable and clears it again on destruction.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "process_memory.h"
#include "system_facts.h"

namespace corvid::testing {

std::filesystem::path makeScratchFolder(std::string_view prefix) {
    // mkdtemp replaces the six X's in place, so the string must be writable; the changed string is
    // returned as the folder's path.
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder: " +
                                 std::string(std::strerror(errno)));
    }
    return pattern;
}

std::string missingFileText() {
    return std::strerror(ENOENT);
}

// POSIX does not tell a missing folder on the way from a missing file.
std::string missingFolderText() {
    return std::strerror(ENOENT);
}

std::string accessDeniedText() {
    return std::strerror(EACCES);
}

std::optional<long> ownResidentKiB() {
    return residentKiB(::getpid());
}

struct WriteLimit::Saved {
    rlimit old{};
    void (*oldHandler)(int) = SIG_DFL;
};

// The path goes unused because RLIMIT_FSIZE caps every file this process writes, so the limit
// reaches all writes while it lives.
WriteLimit::WriteLimit(const std::filesystem::path&, std::uint64_t bytes)
    : saved(std::make_unique<Saved>()) {
    if (::getrlimit(RLIMIT_FSIZE, &saved->old) != 0) {
        reason = std::strerror(errno);
        return;
    }
    rlimit limited = saved->old;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    // SIGXFSZ is ignored before the limit is lowered, so a write past the limit fails with an
    // error instead of ending the process; if setrlimit fails, the old handler is put back.
    saved->oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        reason = std::strerror(errno);
        std::signal(SIGXFSZ, saved->oldHandler);
    }
}

WriteLimit::~WriteLimit() {
    if (active()) {
        ::setrlimit(RLIMIT_FSIZE, &saved->old);
        std::signal(SIGXFSZ, saved->oldHandler);
    }
}

bool openFilesCanBeDeleted() {
    return true;
}

bool canWriteReadOnly(const std::filesystem::path& file) {
    // access checks with the real user id, so root is told yes even for a file with no write bits.
    return ::access(file.c_str(), W_OK) == 0;
}

namespace {

bool setImmutable([[maybe_unused]] const std::filesystem::path& path, [[maybe_unused]] bool on) {
#if !defined(__linux__)
    errno = ENOTSUP;
    return false;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // close may change errno; keeping it lets the caller's strerror report the failure of open or
    // ioctl.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
#endif
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& file) : path(file) {
    if (::geteuid() != 0) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_read);
        applied = true;
        return;
    }
    immutable = setImmutable(path, true);
    applied = immutable;
    if (!applied) {
        why = std::string("the immutable attribute is not available here: ") + std::strerror(errno);
    }
}

ReadOnlyFile::~ReadOnlyFile() {
    if (immutable) {
        setImmutable(path, false);
    }
}

}  // namespace corvid::testing
