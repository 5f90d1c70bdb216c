#include "frontend/win32/win32_dialogs.h"

#include <windows.h>
// After windows.h, which it needs.
#include <commdlg.h>

#include <vector>

#include "frontend/win32/window_layout.h"
#include "platform/win32/win32_text.h"

namespace corvid::win32 {

namespace {

// Long paths included; the buffer lives for one dialog only.
constexpr std::size_t kPathBufferChars = 32768;
// Pairs of (shown text, pattern), each ended by a null, the whole list by one more.
constexpr wchar_t kFilter[] = L"Disk Image Files\0*.dsk\0All Files\0*.*\0";
constexpr wchar_t kNewImageFilter[] = L"Disk Image Files\0*.dsk\0";
constexpr wchar_t kDefaultExtension[] = L"dsk";

void errorBox(WindowHandle owner, std::string_view text) {
    const std::wstring wide = toUtf16(text);
    ::MessageBoxW(owner, wide.c_str(), std::wstring(kWindowCaptionW).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace

std::optional<std::string> FileOpenChooser::chooseImage(WindowHandle owner,
                                                        std::string_view fileName,
                                                        std::string_view folder) {
    const std::wstring startIn = toUtf16(folder);
    std::vector<wchar_t> path(kPathBufferChars, L'\0');
    const std::wstring given = toUtf16(fileName);
    given.copy(path.data(), std::min(given.size(), path.size() - 1));

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = kFilter;
    dialog.nFilterIndex = filterIndex;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.lpstrDefExt = kDefaultExtension;
    dialog.lpstrInitialDir = startIn.empty() ? nullptr : startIn.c_str();
    // The dialog does not test the file: a name that cannot be opened fails at mounting.
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
    if (!::GetOpenFileNameW(&dialog)) {
        return std::nullopt;
    }
    filterIndex = dialog.nFilterIndex;
    return toUtf8(path.data());
}

std::optional<std::string> FileOpenChooser::chooseNewImage(WindowHandle owner,
                                                           std::string_view folder) {
    std::vector<wchar_t> path(kPathBufferChars, L'\0');
    const std::wstring startIn = toUtf16(folder);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = kNewImageFilter;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.lpstrDefExt = kDefaultExtension;
    dialog.lpstrInitialDir = startIn.empty() ? nullptr : startIn.c_str();
    // No overwrite prompt: an existing file is refused when the image is created, whatever
    // the operator would answer here.
    dialog.Flags =
        OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
    if (!::GetSaveFileNameW(&dialog)) {
        return std::nullopt;
    }
    return toUtf8(path.data());
}

void SystemMessageBoxes::showError(WindowHandle owner, std::string_view text) {
    errorBox(owner, text);
}

void SystemMessageBoxes::showPortError(WindowHandle owner, std::string_view text) {
    errorBox(owner, text);
}

bool SystemMessageBoxes::askYesNo(WindowHandle owner, std::string_view question) {
    const std::wstring wide = toUtf16(question);
    return ::MessageBoxW(owner, wide.c_str(), std::wstring(kWindowCaptionW).c_str(),
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

}  // namespace corvid::win32
