/*
 * Windows side of ImageFile: a file is opened with read and write sharing, and every read or write
 * names its own offset through an OVERLAPPED, so no shared file position is moved. Partial
 * transfers are looped until done, failed, or at zero bytes. System error codes become UTF-8 text
 * for errorText through systemMessage.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "core/images/image_file.h"

namespace corvid {

namespace {

// The stored integer is the HANDLE itself, cast back for each call.
HANDLE handleOf(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

// FormatMessageW allocates the wide text. WideCharToMultiByte runs twice, first to measure the
// UTF-8 length and then to fill it. Since len excludes the terminator, no NUL lands in the string.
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

// Splits the 64-bit offset into the halves ReadFile and WriteFile take: 0x100000200 gives
// OffsetHigh 1 and Offset 0x200.
OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

ImageFile ImageFile::open(const std::filesystem::path& path, std::string& errorText) {
    const HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errorText = systemMessage(GetLastError());
        return {};
    }
    // Cleared so a success leaves no earlier message behind.
    errorText.clear();
    return ImageFile(reinterpret_cast<std::intptr_t>(h));
}

void ImageFile::close() {
    if (isOpen()) {
        CloseHandle(handleOf(handle));
        // Reset so a later close, or the destructor, does nothing.
        handle = kInvalid;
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
    // One ReadFile may return fewer bytes than asked, so it repeats at offset + done. n == 0 is
    // the file's end, giving a short count.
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
    // Stops at the first failure or zero-byte write, so a full disk shows as a short count.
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

bool ImageFile::flush() {
    return isOpen() && FlushFileBuffers(handleOf(handle)) != 0;
}

}  // namespace corvid
