#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "core/images/image_file.h"

namespace corvid {

namespace {

HANDLE handleOf(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

std::string systemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result;
    if (len > 0 && text != nullptr) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0,
                                              nullptr, nullptr);
        result.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), result.data(), bytes, nullptr,
                            nullptr);
    }
    LocalFree(text);
    // The system's texts end in a full stop and a line break; ours go inside a sentence.
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
        result.pop_back();
    }
    return result;
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

bool refusesOnlyWriting(std::int64_t systemError) {
    return systemError == ERROR_ACCESS_DENIED || systemError == ERROR_WRITE_PROTECT;
}

bool lastErrorIsNoSpace() {
    const DWORD code = GetLastError();
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

std::string lastSystemErrorText() {
    return systemMessage(GetLastError());
}

ImageFile ImageFile::open(const std::filesystem::path& path, std::string& errorText) {
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    bool readOnlyOpen = false;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h == INVALID_HANDLE_VALUE && refusesOnlyWriting(error)) {
        h = CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        // Not even readable (a folder, say): the refusal of the first open is the reason.
        readOnlyOpen = h != INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE) {
        errorText = systemMessage(error);
        return {};
    }
    errorText.clear();
    return ImageFile(reinterpret_cast<std::intptr_t>(h), readOnlyOpen);
}

ImageFile ImageFile::createNew(const std::filesystem::path& path, std::string& errorText) {
    // Shared as an opened file is, so that the new file can be opened again while this handle
    // lasts, as on other systems (a history's lock file and segments are).
    const HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errorText = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                        ? std::string("it exists")
                        : systemMessage(error);
        return {};
    }
    errorText.clear();
    return ImageFile(reinterpret_cast<std::intptr_t>(h), false);
}

std::optional<FileIdentity> ImageFile::identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!isOpen() || !GetFileInformationByHandle(handleOf(handle), &info)) {
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

void ImageFile::close() {
    if (isOpen()) {
        CloseHandle(handleOf(handle));
        handle = kInvalid;
        readOnly = false;
    }
}

std::uint64_t ImageFile::size() const {
    LARGE_INTEGER size{};
    if (!isOpen() || !GetFileSizeEx(handleOf(handle), &size)) {
        return 0;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

// Opened without FILE_SHARE_DELETE: the file cannot be deleted while it is mounted.
bool ImageFile::isDeleted() const {
    return false;
}

std::size_t ImageFile::readAt(std::uint64_t offset, std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    while (isOpen() && done < buf.size()) {
        OVERLAPPED o = at(offset + done);
        DWORD n = 0;
        if (!ReadFile(handleOf(handle), buf.data() + done, static_cast<DWORD>(buf.size() - done),
                      &n, &o) ||
            n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

std::size_t ImageFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (isOpen() && done < data.size()) {
        OVERLAPPED o = at(offset + done);
        DWORD n = 0;
        if (!WriteFile(handleOf(handle), data.data() + done, static_cast<DWORD>(data.size() - done),
                       &n, &o) ||
            n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

bool ImageFile::resize(std::uint64_t bytes) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes);
    return isOpen() &&
           SetFileInformationByHandle(handleOf(handle), FileEndOfFileInfo, &end, sizeof(end)) != 0;
}

LockOutcome ImageFile::lock(LockKind kind, std::string& errorText) {
    // Windows locks bar reads and writes of the bytes they cover, even through other handles
    // of the same program: the lock is on one byte far beyond the end of any image, so it only
    // keeps other locks out, as an advisory lock does.
    constexpr std::uint64_t kLockByteOffset = 0x7FFF'FFFF'FFFF'FFFEull;
    OVERLAPPED place = at(kLockByteOffset);
    const DWORD flags =
        LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!isOpen() || !LockFileEx(handleOf(handle), flags, 0, 1, 0, &place)) {
        const DWORD error = isOpen() ? GetLastError() : ERROR_INVALID_HANDLE;
        const bool held = error == ERROR_LOCK_VIOLATION;
        errorText = held ? std::string("it is in use by another program") : systemMessage(error);
        return held ? LockOutcome::HeldByAnother : LockOutcome::Failed;
    }
    errorText.clear();
    return LockOutcome::Taken;
}

// NTFS keeps its names in its own journal; a folder cannot be flushed like a file.
bool syncFolder(const std::filesystem::path&, std::string& errorText) {
    errorText.clear();
    return true;
}

bool ImageFile::flush() {
    return isOpen() && FlushFileBuffers(handleOf(handle)) != 0;
}

}  // namespace corvid
