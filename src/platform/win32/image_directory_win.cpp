/*
 * Gives the image store a Windows folder that is held open while in use: open takes a handle the
 * folder cannot be renamed or replaced under, and records the path the system resolved for it.
 * Every later operation builds its path as that resolved path, a backslash and a UTF-8 name turned
 * into UTF-16, so open must succeed before any of them. Files are opened as themselves, never
 * through a link, and kindOf refuses any whose resolved folder differs. createTemporary and place
 * together write a file under a hidden name and rename it into place; openFolder yields a nested
 * ImageDirectory under the same checks.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cwchar>
#include <random>

#include "core/images/image_directory.h"

namespace corvid {

namespace {

HANDLE handleOf(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

// The UTF-8 bytes become a UTF-16 name through std::filesystem::path's char8_t constructor; narrow
// goes back the same way.
std::wstring wide(std::string_view utf8) {
    const std::u8string text(utf8.begin(), utf8.end());
    return std::filesystem::path(text).wstring();
}

std::string narrow(const wchar_t* text) {
    const std::u8string utf8 = std::filesystem::path(text).u8string();
    return {utf8.begin(), utf8.end()};
}

// The path the system resolved for an open handle, as "\\?\C:\..."; empty on failure.
std::wstring finalPathOf(HANDLE h) {
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // When the buffer is short the call returns the size it needs, terminator counted, without
    // writing; one retry with that size covers it, and a path that grew again in between counts as
    // failure.
    if (length >= path.size()) {
        path.resize(length + 1);
        length = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (length == 0 || length >= path.size()) {
        return {};
    }
    path.resize(length);
    return path;
}

bool sameFolder(const std::wstring& a, const std::wstring& b) {
    // Ordinal comparison ignoring case; both sides come from finalPathOf, so they share the same
    // prefix form.
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// What an open handle is: a regular file whose resolved path lies directly in `folder`, a
// reparse point (opened as itself, never followed), or anything else.
ImageDirectory::Found kindOf(HANDLE h, const std::wstring& folder) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        return ImageDirectory::Found::NotRegular;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return ImageDirectory::Found::Link;
    }
    if (GetFileType(h) != FILE_TYPE_DISK || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ImageDirectory::Found::NotRegular;
    }
    // A name holding a separator can reach a file outside the folder; its resolved parent then
    // differs and it is reported as Link, so only a file lying directly in the folder comes back
    // Opened.
    const std::wstring resolved = finalPathOf(h);
    const std::size_t slash = resolved.find_last_of(L'\\');
    return slash != std::wstring::npos && sameFolder(resolved.substr(0, slash), folder)
               ? ImageDirectory::Found::Opened
               : ImageDirectory::Found::Link;
}

std::wstring hiddenName() {
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    std::random_device random;
    std::wstring name = L".upload-";
    for (int i = 0; i < 12; ++i) {
        // Twelve hex digits allow 16^12 names; createTemporary draws a fresh one on each clash.
        name.push_back(kHex[random() % 16]);
    }
    return name;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

ImageDirectory ImageDirectory::open(const std::filesystem::path& dir, std::string& errorText) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; with no reparse flag
    // here, a folder given through a link is followed and finalPath records where it really lies.
    ImageDirectory folder;
    // Without FILE_SHARE_DELETE the folder cannot be renamed or replaced while it is held.
    const HANDLE h = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errorText = lastSystemErrorText();
        return folder;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(h);
        errorText = "it is not a folder";
        return folder;
    }
    folder.finalPath = finalPathOf(h);
    // On each failure the returned folder holds no handle, so isOpen tells the caller it failed,
    // and the handle taken here is closed first.
    if (folder.finalPath.empty()) {
        errorText = lastSystemErrorText();
        CloseHandle(h);
        return folder;
    }
    folder.handle = reinterpret_cast<std::intptr_t>(h);
    folder.named = dir;
    errorText.clear();
    return folder;
}

void ImageDirectory::close() {
    if (isOpen()) {
        CloseHandle(handleOf(handle));
        handle = kInvalid;
    }
}

ImageDirectory::Opened ImageDirectory::openExisting(std::string_view name,
                                                    bool forReadingOnly) const {
    Opened result;
    const std::wstring path = finalPath + L"\\" + wide(name);
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself, so kindOf sees it and reports Link
    // instead of following it; without FILE_SHARE_DELETE the file cannot be deleted or renamed
    // while open.
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    bool readOnlyOpen = forReadingOnly;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | (forReadingOnly ? 0 : GENERIC_WRITE),
                           kShare, nullptr, OPEN_EXISTING, kFlags, nullptr);
    // When writing is refused, by rights or a write-protected medium, the file is opened for
    // reading only and readOnlyOpen tells the ImageFile so.
    if (h == INVALID_HANDLE_VALUE && !forReadingOnly && refusesOnlyWriting(GetLastError())) {
        const DWORD writeError = GetLastError();
        h = CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, kFlags,
                        nullptr);
        readOnlyOpen = h != INVALID_HANDLE_VALUE;
        if (h == INVALID_HANDLE_VALUE) {
            // Puts back the write refusal as the error to report, not the read attempt's.
            SetLastError(writeError);
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            result.found = Found::Missing;
        } else {
            result.found = Found::Failed;
            result.systemText = lastSystemErrorText();
        }
        return result;
    }
    // Anything but a plain file directly in this folder is closed again and reported by its kind,
    // with no file in the result.
    result.found = kindOf(h, finalPath);
    if (result.found != Found::Opened) {
        CloseHandle(h);
        return result;
    }
    result.file = ImageFile(reinterpret_cast<std::intptr_t>(h), readOnlyOpen);
    return result;
}

std::vector<ImageDirectory::Entry> ImageDirectory::list(std::string& errorText) const {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((finalPath + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        errorText = lastSystemErrorText();
        return entries;
    }
    do {
        // Folders, links and devices are left out, which also drops the . and .. entries; a size
        // is rebuilt from its two 32-bit halves, so high 1 and low 0 give 4294967296 bytes.
        constexpr DWORD kNotPlain =
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
        if ((found.dwFileAttributes & kNotPlain) == 0) {
            const std::uint64_t bytes =
                (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            entries.push_back(Entry{narrow(found.cFileName), bytes});
        }
    } while (FindNextFileW(search, &found));
    // FindNextFileW ends with ERROR_NO_MORE_FILES after a full listing; any other error keeps the
    // entries gathered so far and reports its text.
    const DWORD last = GetLastError();
    FindClose(search);
    errorText = last == ERROR_NO_MORE_FILES ? std::string() : lastSystemErrorText();
    return entries;
}

ImageDirectory::Temporary ImageDirectory::createTemporary() const {
    Temporary result;
    // CREATE_NEW refuses an existing name, so each clash draws a fresh name; any other error ends
    // the tries at once, and after 16 clashes the result has no file and the last error's text.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::wstring name = hiddenName();
        // FILE_SHARE_DELETE lets the file be renamed into place while still open.
        const HANDLE h =
            CreateFileW((finalPath + L"\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            result.file = ImageFile(reinterpret_cast<std::intptr_t>(h), false);
            result.name = narrow(name.c_str());
            return result;
        }
        result.systemText = lastSystemErrorText();
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    return result;
}

ImageDirectory::Placed ImageDirectory::place(std::string_view temporary, std::string_view name,
                                             bool replace, std::string& systemText) const {
    const std::wstring from = finalPath + L"\\" + wide(temporary);
    const std::wstring to = finalPath + L"\\" + wide(name);
    // Both names lie in this folder, so this is a rename; without MOVEFILE_REPLACE_EXISTING an
    // existing target makes it fail, which is told apart as NameTaken.
    if (MoveFileExW(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        return Placed::Done;
    }
    const DWORD code = GetLastError();
    if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
        return Placed::NameTaken;
    }
    systemText = lastSystemErrorText();
    return Placed::Failed;
}

bool ImageDirectory::remove(std::string_view name) const {
    // False on any failure, with no reason kept.
    return DeleteFileW((finalPath + L"\\" + wide(name)).c_str()) != 0;
}

bool ImageDirectory::has(std::string_view name) const {
    // True for an entry of any kind, a folder or link included, not only a file.
    return GetFileAttributesW((finalPath + L"\\" + wide(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> ImageDirectory::names(std::string& errorText) const {
    std::vector<std::string> found;
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileW((finalPath + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        errorText = lastSystemErrorText();
        return found;
    }
    do {
        const std::wstring_view name = entry.cFileName;
        // Unlike list, every other entry is named, folders and links included.
        if (name != L"." && name != L"..") {
            found.push_back(narrow(entry.cFileName));
        }
    } while (FindNextFileW(search, &entry));
    const DWORD last = GetLastError();
    FindClose(search);
    errorText = last == ERROR_NO_MORE_FILES ? std::string() : lastSystemErrorText();
    return found;
}

ImageDirectory::Opened ImageDirectory::createNew(std::string_view name) const {
    Opened result;
    // CREATE_NEW fails on any entry of the name, a link included, so nothing is followed.
    const HANDLE h = CreateFileW((finalPath + L"\\" + wide(name)).c_str(),
                                 GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Both codes for a taken name give the text it exists, as ImageFile::createNew does.
        result.systemText = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS
                                ? std::string("it exists")
                                : lastSystemErrorText();
        return result;
    }
    result.file = ImageFile(reinterpret_cast<std::intptr_t>(h), false);
    result.found = Found::Opened;
    return result;
}

ImageDirectory ImageDirectory::openFolder(std::string_view name, bool create, Found& found,
                                          std::string& systemText) const {
    ImageDirectory result;
    // found starts as Failed so every early return leaves a defined outcome; an existing folder is
    // no error when create is set, so create also opens one already there.
    found = Found::Failed;
    systemText.clear();
    const std::wstring path = finalPath + L"\\" + wide(name);
    if (create && !CreateDirectoryW(path.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        systemText = lastSystemErrorText();
        return result;
    }
    // Opened as itself, never followed; without FILE_SHARE_DELETE it cannot be renamed or
    // replaced while held, since its files are reached by its path.
    const HANDLE h =
        CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            found = Found::Missing;
        } else {
            systemText = lastSystemErrorText();
        }
        return result;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        systemText = lastSystemErrorText();
        CloseHandle(h);
        return result;
    }
    const std::wstring resolved = finalPathOf(h);
    const std::size_t slash = resolved.find_last_of(L'\\');
    // The opened entry counts as Link when it is a reparse point or its resolved parent is not
    // this folder, the same test kindOf makes for files.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || slash == std::wstring::npos ||
        !sameFolder(resolved.substr(0, slash), finalPath)) {
        found = Found::Link;
    } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        found = Found::NotRegular;
    } else {
        result.handle = reinterpret_cast<std::intptr_t>(h);
        // The nested folder's finalPath is its own resolved path, so its operations and checks
        // work from where it really lies; named extends this folder's name with the subfolder's.
        result.named = named / std::filesystem::path(path.substr(finalPath.size() + 1));
        result.finalPath = resolved;
        found = Found::Opened;
        return result;
    }
    CloseHandle(h);
    return result;
}

namespace {
std::optional<FileIdentity> identityOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}
}  // namespace

std::optional<FileIdentity> ImageDirectory::identityOf(std::string_view name) const {
    // Opened with attribute rights only and every kind of sharing, so it refuses no other opener;
    // FILE_FLAG_BACKUP_SEMANTICS lets folders open too.
    const HANDLE h = CreateFileW(
        (finalPath + L"\\" + wide(name)).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const std::optional<FileIdentity> found = identityOfHandle(h);
    CloseHandle(h);
    return found;
}

std::optional<FileIdentity> ImageDirectory::identity() const {
    // The held folder's own identity; none once closed.
    return isOpen() ? identityOfHandle(handleOf(handle)) : std::nullopt;
}

bool ImageDirectory::sync(std::string& errorText) const {
    // The system keeps a folder's names durable by itself.
    errorText.clear();
    return true;
}

}  // namespace corvid
