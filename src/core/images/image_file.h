#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace corvid {

// One open disk-image file. Reads and writes go straight to the operating system at an
// offset, with no buffering of our own, so a written track is in the file (the system's
// cache) as soon as writeAt returns. One implementation file per platform.
class ImageFile {
  public:
    ImageFile() = default;
    ImageFile(ImageFile&& other) noexcept;
    ImageFile& operator=(ImageFile&& other) noexcept;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile();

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
    std::uint64_t size() const;

    // Returns the number of bytes read: fewer than asked at the end of the file, 0 on failure.
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> buf);

    // Returns the number of bytes the file took: fewer than asked when the disk is full, a
    // file-size limit is reached or the write fails. The file grows to take the data.
    std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> data);

    // True once the file has been deleted while open (possible on POSIX systems, where the
    // open file lives on unnamed): what is written then can never be found again.
    bool isDeleted() const;

    // Pushes what was written to stable storage; false when the system reports a failure.
    bool flush();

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

}  // namespace corvid
