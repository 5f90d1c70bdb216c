/*
 * Answers the tests' questions about the system on Windows. Error texts come from FormatMessage
 * with the closing full stop and line break trimmed, scratch folders are random names tried until
 * one is new, and memory is the working set. WriteLimit locks everything from the limit on through
 * a handle of its own, then calls locksHoldWrites on a throwaway file to learn whether the lock
 * stops writes. ReadOnlyFile sets the read-only attribute through std::filesystem and clears it on
 * destruction, so the scratch folder can be removed.
 */
#include <windows.h>
// After windows.h:
#include <psapi.h>

#include <random>
#include <stdexcept>

#include "system_facts.h"

namespace corvid::testing {

namespace {

// As the image files word it: the system's text without its closing full stop.
std::string systemText(DWORD code) {
    char* text = nullptr;
    const DWORD len = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // With ALLOCATE_BUFFER the system allocates text, which LocalFree releases; if FormatMessage
    // fails, len is 0 and text stays null, giving an empty string.
    std::string result(text != nullptr ? text : "", len);
    LocalFree(text);
    // Trims trailing CR, LF and full stops, so "text.\r\n" becomes "text".
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
        result.pop_back();
    }
    return result;
}

// Whether a write through one handle stops at a range another handle has locked, tried on a
// scratch file of its own.
bool locksHoldWrites(const std::filesystem::path& folder) {
    const auto probe = folder / "lock-probe.tmp";
    const auto open = [&] {
        return CreateFileW(probe.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE locker = open();
    HANDLE writer = open();
    OVERLAPPED from{};
    // Locks bytes 0 to 15 through one handle, then writes one byte at offset 0 through the other;
    // the result is true only when the lock was taken and that write was refused.
    const bool locked =
        LockFileEx(locker, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 16, 0, &from);
    DWORD written = 0;
    const char byte = 0;
    const bool wrote = WriteFile(writer, &byte, 1, &written, nullptr) && written == 1;
    if (locked) {
        UnlockFileEx(locker, 0, 16, 0, &from);
    }
    CloseHandle(writer);
    CloseHandle(locker);
    DeleteFileW(probe.c_str());
    return locked && !wrote;
}

}  // namespace

std::filesystem::path makeScratchFolder(std::string_view prefix) {
    std::random_device seed;
    std::mt19937 random(seed());
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    // Each try picks eight characters from 36. A name that already exists is retried, up to 100
    // times; any other error throws at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 8; ++i) {
            name += letters[pick(random)];
        }
        const auto folder = std::filesystem::temp_directory_path() / name;
        if (CreateDirectoryW(folder.c_str(), nullptr)) {
            return folder;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::runtime_error("cannot make a scratch folder: " + systemText(GetLastError()));
        }
    }
    throw std::runtime_error("cannot make a scratch folder: every name taken");
}

std::string missingFileText() {
    return systemText(ERROR_FILE_NOT_FOUND);
}

std::string missingFolderText() {
    return systemText(ERROR_PATH_NOT_FOUND);
}

std::string accessDeniedText() {
    return systemText(ERROR_ACCESS_DENIED);
}

std::optional<long> ownResidentKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return std::nullopt;
    }
    // WorkingSetSize is in bytes, so dividing by 1024 gives KiB, rounded down.
    return static_cast<long>(counters.WorkingSetSize / 1024);
}

// 2^62 bytes from the limit on: everything a write could reach, without the range overflowing.
constexpr DWORD kLockedHigh = 0x40000000;

struct WriteLimit::Saved {
    HANDLE holder = INVALID_HANDLE_VALUE;
    OVERLAPPED from{};
};

WriteLimit::WriteLimit(const std::filesystem::path& file, std::uint64_t bytes)
    : saved(std::make_unique<Saved>()) {
    // This handle is opened without delete sharing and is kept as long as the lock; it is the only
    // handle the lock lets through.
    saved->holder =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (saved->holder == INVALID_HANDLE_VALUE) {
        reason = systemText(GetLastError());
        return;
    }
    // The 64-bit offset is split across two DWORDs: a limit of 0x100000010 bytes gives Offset 0x10
    // and OffsetHigh 1.
    saved->from.Offset = static_cast<DWORD>(bytes & 0xFFFFFFFFu);
    saved->from.OffsetHigh = static_cast<DWORD>(bytes >> 32);
    if (!LockFileEx(saved->holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0,
                    kLockedHigh, &saved->from)) {
        reason = systemText(GetLastError());
        CloseHandle(saved->holder);
        saved->holder = INVALID_HANDLE_VALUE;
        return;
    }
    // When the probe shows that locks do not hold writes, the lock is still kept and released
    // later, but reason is set, so active() is false and unenforced() true.
    if (!locksHoldWrites(file.parent_path())) {
        notEnforced = true;
        reason = "this system does not hold writes to a locked byte range (Wine)";
    }
}

WriteLimit::~WriteLimit() {
    // Keyed on the handle rather than on reason, so a lock that was taken but is not enforced is
    // released too.
    if (saved->holder != INVALID_HANDLE_VALUE) {
        UnlockFileEx(saved->holder, 0, 0, kLockedHigh, &saved->from);
        CloseHandle(saved->holder);
    }
}

bool openFilesCanBeDeleted() {
    return false;
}

bool canWriteReadOnly(const std::filesystem::path& file) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(h);
    return true;
}

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& file) : path(file) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    // Read-only is judged by trying to open the file for writing, so a user the attribute does not
    // bind gets applied false.
    applied = !canWriteReadOnly(path);
    if (!applied) {
        why = "this user may write a read-only file (Wine as root ignores the attribute)";
    }
}

ReadOnlyFile::~ReadOnlyFile() {
    std::error_code ignored;
    // Restoring owner_all clears the read-only attribute so remove_all can delete the file; errors
    // are swallowed so the destructor cannot throw.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
}

}  // namespace corvid::testing
