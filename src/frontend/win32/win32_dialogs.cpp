/*
 * Wraps the system's open and save dialogs, its message boxes and a checkpoint-history dialog
 * behind the chooser and message-box interfaces. DialogTemplate builds the history dialog in
 * memory. It is created modeless, with a CheckpointDialogState passed as its creation parameter,
 * and filled at WM_INITDIALOG. Its procedure records the operator's choice in that state and sets
 * done. chooseCheckpointIn runs the dialog through the caller's function or through runModally,
 * whose own message loop ends once done is set, then destroys it and returns the recorded choice.
 */
#include "frontend/win32/win32_dialogs.h"

#include <windows.h>
// After windows.h, which it needs.
#include <commdlg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frontend/presenter/window_presenter.h"
#include "frontend/win32/window_layout.h"
#include "platform/win32/win32_text.h"

namespace corvid::win32 {

namespace {

// Long paths included; the buffer lives for one dialog only.
constexpr std::size_t kPathBufferChars = 32768;
// Pairs of (shown text, pattern), each ended by a null, the whole list by one more.
constexpr wchar_t kFilter[] = L"Disk Image Files\0*.dsk\0All Files\0*.*\0";
// The save dialog offers only the image pattern, so its filter index is fixed at 1.
constexpr wchar_t kNewImageFilter[] = L"Disk Image Files\0*.dsk\0";
// The dialog appends this when the typed name has no extension.
constexpr wchar_t kDefaultExtension[] = L"dsk";

// Shared by both error reports and by the history dialog's creation failure; the text and title
// are converted to UTF-16 for MessageBoxW.
void errorBox(WindowHandle owner, std::string_view text) {
    const std::wstring wide = toUtf16(text);
    ::MessageBoxW(owner, wide.c_str(), toUtf16(kWindowTitle).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace

// Prefills the name box with fileName and opens in folder, then returns the chosen path converted
// to UTF-8.
std::optional<std::string> FileOpenChooser::chooseImage(WindowHandle owner,
                                                        std::string_view fileName,
                                                        std::string_view folder) {
    const std::wstring startIn = toUtf16(folder);
    std::vector<wchar_t> path(kPathBufferChars, L'\0');
    const std::wstring given = toUtf16(fileName);
    // At most size-1 characters are copied, so the buffer always keeps a terminating null; a
    // longer name is cut to 32767 characters.
    given.copy(path.data(), std::min(given.size(), path.size() - 1));

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = kFilter;
    // Preselects the filter confirmed last, which is 1 on the first call.
    dialog.nFilterIndex = filterIndex;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.lpstrDefExt = kDefaultExtension;
    // A null initial folder leaves the choice of folder to the system.
    dialog.lpstrInitialDir = startIn.empty() ? nullptr : startIn.c_str();
    // The dialog does not test the file: a name that cannot be opened fails at mounting.
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
    // Cancel and dialog failure both return false here and give no path.
    if (!::GetOpenFileNameW(&dialog)) {
        return std::nullopt;
    }
    // Stored only after OK, so a cancelled dialog keeps the earlier filter for next time.
    filterIndex = dialog.nFilterIndex;
    // The path is read up to the first null in the buffer.
    return toUtf8(path.data());
}

std::optional<std::string> FileOpenChooser::chooseNewImage(WindowHandle owner,
                                                           std::string_view folder) {
    // The buffer starts empty, so no name is suggested for a new image.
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

// Any result other than IDYES counts as No, including 0 from a box that could not be shown.
bool SystemMessageBoxes::askYesNo(WindowHandle owner, std::string_view question) {
    const std::wstring wide = toUtf16(question);
    return ::MessageBoxW(owner, wide.c_str(), toUtf16(kWindowTitle).c_str(),
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

}  // namespace corvid::win32

namespace corvid::win32 {

namespace {

// An in-memory dialog template: the header, then each control, every record on a DWORD
// boundary, as DialogBoxIndirect and CreateDialogIndirect read them.
class DialogTemplate {
  public:
    // Writes the header, then the fields that follow it: menu, class, title, point size and font
    // name. The last two are present because DS_SETFONT is always added to the style.
    DialogTemplate(DWORD style, short width, short height, std::wstring_view font, WORD points) {
        DLGTEMPLATE header{};
        header.style = style | DS_SETFONT;
        header.cx = width;
        header.cy = height;
        append(&header, sizeof header);
        // The control count lies inside the header bytes already written; keeping its offset lets
        // each control() raise it in place.
        countAt = offsetof(DLGTEMPLATE, cdit);
        word(0);  // no menu
        word(0);  // the default class
        word(0);  // no title: set when it opens
        word(points);
        text(font);
    }

    // `atom`: 0x0080 button, 0x0082 static, 0x0083 list box.
    void control(WORD atom, int id, DWORD style, short x, short y, short width, short height) {
        // Each item record must start on a DWORD boundary, so padding is added before it.
        align();
        DLGITEMTEMPLATE item{};
        item.style = style | WS_CHILD | WS_VISIBLE;
        item.x = x;
        item.y = y;
        item.cx = width;
        item.cy = height;
        item.id = static_cast<WORD>(id);
        append(&item, sizeof item);
        // 0xFFFF followed by the atom names a predefined control class instead of giving a
        // class-name string.
        word(0xFFFF);
        word(atom);
        word(0);  // no text: set when it opens
        word(0);  // no creation data
        WORD count = 0;
        // The count is read and written with memcpy because it sits at an arbitrary offset inside
        // a byte vector; after three controls it reads 3.
        std::memcpy(&count, bytes.data() + countAt, sizeof count);
        ++count;
        std::memcpy(bytes.data() + countAt, &count, sizeof count);
    }

    // Points into the vector, so it stays valid only until the next control() call, which may
    // reallocate.
    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(bytes.data()); }

  private:
    void append(const void* data, std::size_t size) {
        const auto* from = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), from, from + size);
    }
    void word(WORD value) { append(&value, sizeof value); }
    void text(std::wstring_view value) {
        for (const wchar_t c : value) {
            word(static_cast<WORD>(c));
        }
        word(0);
    }
    void align() {
        while (bytes.size() % sizeof(DWORD) != 0) {
            bytes.push_back(0);
        }
    }

    // Aligned for the header's DWORDs.
    std::vector<std::uint8_t> bytes;
    // Offset of the header's control count within bytes.
    std::size_t countAt = 0;
};

constexpr WORD kButton = 0x0080;
constexpr WORD kStatic = 0x0082;
constexpr WORD kListBox = 0x0083;

// Shared between chooseCheckpointIn and the dialog procedure through DWLP_USER. chosen keeps its
// default value unless Revert or Checkpoint now is picked.
struct CheckpointDialogState {
    const HistoryDialog* described = nullptr;
    HistoryChoice chosen;
    bool done = false;
};

// The template carries no text, so the title, heading and button labels come from the presenter's
// description here.
void fillCheckpointDialog(HWND dialog, const HistoryDialog& described) {
    ::SetWindowTextW(dialog, toUtf16(described.title).c_str());
    ::SetDlgItemTextW(dialog, kCheckpointHeadingId, toUtf16(described.heading).c_str());
    ::SetDlgItemTextW(dialog, IDOK, toUtf16(described.revertText).c_str());
    ::SetDlgItemTextW(dialog, kCheckpointNowId, toUtf16(described.checkpointText).c_str());
    ::SetDlgItemTextW(dialog, IDCANCEL, toUtf16(described.closeText).c_str());
    const HWND list = ::GetDlgItem(dialog, kCheckpointListId);
    // The rows line up in columns.
    ::SendMessageW(list, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(ANSI_FIXED_FONT)),
                   FALSE);
    // The fixed font is selected into the list's device context so that the measured widths match
    // what the list draws.
    const HDC dc = ::GetDC(list);
    const HGDIOBJ before = ::SelectObject(dc, ::GetStockObject(ANSI_FIXED_FONT));
    LONG widest = 0;
    // Rows are added in order and the list has no LBS_SORT, so a list index equals the row's index
    // in described.rows.
    for (const std::string& row : described.rows) {
        const std::wstring wide = toUtf16(row);
        ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
        SIZE size{};
        ::GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
        widest = std::max(widest, size.cx);
    }
    ::SelectObject(dc, before);
    ::ReleaseDC(list, dc);
    // Long rows scroll sideways rather than being cut.
    ::SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest + 8), 0);
    ::EnableWindow(::GetDlgItem(dialog, IDOK), FALSE);
}

INT_PTR CALLBACK checkpointDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // This is zero until WM_INITDIALOG stores the state, which is why that branch takes the
    // pointer from lParam instead.
    auto* state = reinterpret_cast<CheckpointDialogState*>(::GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            fillCheckpointDialog(dialog,
                                 *reinterpret_cast<CheckpointDialogState*>(lParam)->described);
            return TRUE;
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            const int code = HIWORD(wParam);
            const HWND list = ::GetDlgItem(dialog, kCheckpointListId);
            // The result is LB_ERR when no row is selected, so Revert and a double click do
            // nothing then.
            const LRESULT selected = ::SendMessageW(list, LB_GETCURSEL, 0, 0);
            if (id == kCheckpointListId && code == LBN_SELCHANGE) {
                ::EnableWindow(::GetDlgItem(dialog, IDOK), selected != LB_ERR);
                return TRUE;
            }
            // A double click on a row reverts to it, just as the Revert button does.
            const bool revert = id == IDOK || (id == kCheckpointListId && code == LBN_DBLCLK);
            if (revert && selected != LB_ERR) {
                // For example, selecting the third row gives Revert with index 2.
                state->chosen = {HistoryChoice::Action::Revert, static_cast<std::size_t>(selected)};
                state->done = true;
                return TRUE;
            }
            if (id == kCheckpointNowId) {
                state->chosen = {HistoryChoice::Action::CheckpointNow, 0};
                state->done = true;
                return TRUE;
            }
            // chosen stays at its default, which the header describes as Close.
            if (id == IDCANCEL) {
                state->done = true;
                return TRUE;
            }
            // Other commands are left to the dialog manager's default handling.
            return FALSE;
        }
        default:
            return FALSE;
    }
}

// The owner stays disabled while the dialog is up, as a modal dialog's does; the messages of
// the whole thread keep flowing, so the session goes on serving.
void runModally(HWND owner, HWND dialog, const CheckpointDialogState& state) {
    // Records whether the owner was enabled, so that only an owner this loop disabled is enabled
    // again.
    const bool ownerWasEnabled = owner != nullptr && ::IsWindowEnabled(owner) != FALSE;
    if (ownerWasEnabled) {
        ::EnableWindow(owner, FALSE);
    }
    ::ShowWindow(dialog, SW_SHOW);
    MSG message{};
    // The dialog procedure sets done when a button or a double click ends the dialog.
    while (!state.done) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        // GetMessageW returns 0 for WM_QUIT, which this loop has consumed; posting it again lets
        // the outer loop end as well.
        if (got == 0) {
            // The program is ending: the quit goes on to the outer loop.
            ::PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        // A return of -1 means GetMessageW failed; the loop ends with whatever choice was recorded
        // so far.
        if (got == -1) {
            break;
        }
        // IsDialogMessageW gives the modeless dialog its keyboard handling, such as Tab between
        // controls.
        if (::IsDialogMessageW(dialog, &message) == FALSE) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    // The owner is enabled again before the caller destroys the dialog, so activation can return
    // to it.
    if (ownerWasEnabled) {
        ::EnableWindow(owner, TRUE);
        ::SetActiveWindow(owner);
    }
}

}  // namespace

HistoryChoice chooseCheckpointIn(WindowHandle owner, const HistoryDialog& dialog,
                                 const std::function<void(WindowHandle)>& run) {
    // In dialog units: about 100 characters of the fixed font across.
    DialogTemplate layout(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 440, 220,
                          L"MS Shell Dlg", 8);
    // Positions and sizes are in dialog units. The list fills the middle, and the three buttons
    // share one row under it.
    layout.control(kStatic, kCheckpointHeadingId, SS_LEFT, 7, 7, 426, 20);
    layout.control(
        kListBox, kCheckpointListId,
        LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_HSCROLL | WS_BORDER | WS_TABSTOP, 7, 30,
        426, 162);
    layout.control(kButton, kCheckpointNowId, BS_PUSHBUTTON | WS_TABSTOP, 7, 199, 70, 14);
    layout.control(kButton, IDOK, BS_PUSHBUTTON | WS_TABSTOP, 329, 199, 50, 14);
    // Close, not Revert, is the default push button.
    layout.control(kButton, IDCANCEL, BS_DEFPUSHBUTTON | WS_TABSTOP, 383, 199, 50, 14);

    // state lives in this stack frame, and the dialog holds its address until DestroyWindow below.
    CheckpointDialogState state;
    state.described = &dialog;
    const HWND shown =
        ::CreateDialogIndirectParamW(::GetModuleHandleW(nullptr), layout.get(), owner,
                                     checkpointDialogProc, reinterpret_cast<LPARAM>(&state));
    // If creation fails, the error is reported and the default choice, Close, is returned.
    if (shown == nullptr) {
        errorBox(owner, "The history cannot be shown: " + systemErrorText(::GetLastError()));
        return {};
    }
    // A supplied run function replaces the modal loop; tests use it to answer through the
    // controls.
    if (run) {
        run(shown);
    } else {
        runModally(owner, shown, state);
    }
    ::DestroyWindow(shown);
    return state.chosen;
}

}  // namespace corvid::win32
