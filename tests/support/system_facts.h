#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What the tests need from the operating system, one file per platform
// (system_facts_posix.cpp, system_facts_win.cpp).
namespace corvid::testing {

// A new, empty folder in the system's temporary folder, its name `prefix` and random letters.
std::filesystem::path makeScratchFolder(std::string_view prefix);

// The system's own texts, as the image files report them, for a missing file, for a path
// through a missing folder and for a file that may not be written.
std::string missingFileText();
std::string missingFolderText();
std::string accessDeniedText();

// This process's resident memory in KiB, where the system tells it.
std::optional<long> ownResidentKiB();

// Makes writes to one file fail past `bytes` while it lives, so that a track is taken only in
// part: a file-size limit on POSIX (SIGXFSZ ignored meanwhile), a locked byte range held by a
// second handle on Windows.
class WriteLimit {
  public:
    WriteLimit(const std::filesystem::path& file, std::uint64_t bytes);
    ~WriteLimit();
    WriteLimit(const WriteLimit&) = delete;
    WriteLimit& operator=(const WriteLimit&) = delete;

    // False, with the system's reason, when the limit could not be set.
    bool active() const { return reason.empty(); }
    const std::string& failure() const { return reason; }
    // True where the system takes the limit but does not hold writes to it (Wine ignores
    // locked ranges); failure() says so.
    bool unenforced() const { return notEnforced; }

  private:
    struct Saved;
    std::unique_ptr<Saved> saved;
    std::string reason;
    bool notEnforced = false;
};

// POSIX lets a file be deleted while it is open; Windows refuses while the image files hold it.
bool openFilesCanBeDeleted();

// Whether this process may still write `file` after its write permission is taken away
// (root on POSIX; Wine running as root ignores the read-only attribute).
bool canWriteReadOnly(const std::filesystem::path& file);

// Makes a file one that can be read but not written by whoever runs the tests, until it goes
// (so the scratch folder can be removed): permission bits or the read-only attribute, and for
// root on Linux the immutable attribute, which binds root too. `applied` is false, with the
// reason in `why`, where this user cannot be kept from writing.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const std::filesystem::path& file);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool applied = false;
    std::string why;

  private:
    std::filesystem::path path;
    bool immutable = false;
};

}  // namespace corvid::testing
