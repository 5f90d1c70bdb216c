#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace corvid {

// A file read and written at offsets: an image, or one of the files of its history. Tests put
// a disk that crashes beneath the history through this.
class StoredFile {
  public:
    virtual ~StoredFile() = default;
    // The whole length in bytes; 0 when it cannot be taken.
    virtual std::uint64_t size() const = 0;
    // The number of bytes read: fewer than asked at the end of the file, 0 on failure.
    virtual std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
    // The number of bytes the file took; the file grows to take them.
    virtual std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
    // Cuts the file to, or grows it with zeros to, exactly `bytes`.
    virtual bool resize(std::uint64_t bytes) = 0;
    // Pushes what was written to stable storage; false when the system reports a failure.
    virtual bool flush() = 0;
};

// The two kinds of the system's advisory lock on a whole file.
enum class LockKind : std::uint8_t {
    Shared,     // held by any number of openers at once, none of them exclusive
    Exclusive,  // held by one opener alone
};

// What became of a lock asked for.
enum class LockOutcome : std::uint8_t {
    Taken,
    HeldByAnother,  // another opener, in this program or another, holds a lock that excludes it
    Failed,         // the system refused for another reason (a file system that keeps no locks)
};

// Which file an open file is, whatever its names: the device and inode on POSIX, the volume's
// serial number and the file index on Windows.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

// One open disk-image file. Reads and writes go straight to the operating system at an
// offset, with no buffering of our own, so a written track is in the file (the system's
// cache) as soon as writeAt returns. One implementation file per platform.
class ImageFile final : public StoredFile {
  public:
    ImageFile() = default;
    ImageFile(ImageFile&& other) noexcept;
    ImageFile& operator=(ImageFile&& other) noexcept;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile() override;

    // Opens an existing file for reading and writing, shared with other openers; never
    // creates one. A file the system lets us read but not write (its permissions, a read-only
    // attribute, a read-only file system) is opened for reading only: isReadOnly() then says
    // so. On failure the result is closed and errorText holds the system's own description of
    // why.
    static ImageFile open(const std::filesystem::path& path, std::string& errorText);

    // Creates a new file for reading and writing; never opens or truncates one that exists.
    // On failure the result is closed and errorText says why: "it exists" when the name is
    // taken, otherwise the system's own text.
    static ImageFile createNew(const std::filesystem::path& path, std::string& errorText);

    bool isOpen() const { return handle != kInvalid; }
    // Opened for reading only: every write fails.
    bool isReadOnly() const { return readOnly; }
    void close();

    // The file's whole length in bytes; 0 when it cannot be taken.
    std::uint64_t size() const override;

    // Returns the number of bytes read: fewer than asked at the end of the file, 0 on failure.
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> buf) override;

    // Returns the number of bytes the file took: fewer than asked when the disk is full, a
    // file-size limit is reached or the write fails. The file grows to take the data.
    std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    bool resize(std::uint64_t bytes) override;

    // True once the file has been deleted while open (possible on POSIX systems, where the
    // open file lives on unnamed): what is written then can never be found again.
    bool isDeleted() const;

    // Pushes what was written to stable storage; false when the system reports a failure.
    bool flush() override;

    // Takes the system's advisory lock on the whole file for as long as this opening stays
    // open; never waits. Each drive holds a shared lock on the image it serves, so that a
    // revert by another program, which takes the exclusive one, is kept out. Anything but
    // Taken comes with the reason in errorText: "it is in use by another program" when another
    // opener holds a lock in the way, otherwise the system's text.
    LockOutcome lock(LockKind kind, std::string& errorText);

    // The exclusive lock, so that one program at a time keeps a history: false, with the
    // reason, when it cannot be had.
    bool lockExclusive(std::string& errorText);

    // Which file this opening holds; null when the system cannot say.
    std::optional<FileIdentity> identity() const;

  private:
    // The folder opens its files itself, beneath its own descriptor.
    friend class ImageDirectory;
    // A file descriptor on POSIX, a HANDLE on Windows.
    static constexpr std::intptr_t kInvalid = -1;
    ImageFile(std::intptr_t native, bool readOnlyOpen) : handle(native), readOnly(readOnlyOpen) {}
    std::intptr_t handle = kInvalid;
    bool readOnly = false;
};

// True for the system's error codes (errno on POSIX, GetLastError on Windows) that refuse
// writing a file that may still be read: the open falls back to reading only on these alone.
bool refusesOnlyWriting(std::int64_t systemError);

// The system's own text for the error of the last failed call on this thread.
std::string lastSystemErrorText();

// Makes the names created and removed in a folder durable (a no-op where the system keeps
// them so by itself). False, with the system's text, on failure.
bool syncFolder(const std::filesystem::path& folder, std::string& errorText);

// True when the last failed call on this thread failed for want of space (a full disk or a
// used-up quota).
bool lastErrorIsNoSpace();

}  // namespace corvid
