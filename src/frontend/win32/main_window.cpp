#include "frontend/win32/main_window.h"

#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/images/drive_slots.h"
#include "core/protocol/baud_rates.h"
#include "core/session/session_drive_control.h"
#include "frontend/win32/painted_controls.h"
#include "frontend/win32/win32_dialogs.h"
#include "platform/win32/win32_dispatch.h"
#include "platform/win32/win32_text.h"

namespace corvid::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"CorvidMainForm";
constexpr int kFirstControlId = 1000;
constexpr int kIconResource = 1;
// Posted when a list's choice changed, so the handler sees the list's new text.
constexpr UINT kListChosen = WM_APP + 1;
// The session reported errors during a tick; their boxes are shown from the message loop.
constexpr UINT kErrorsDue = WM_APP + 2;
// Room for the open drop-down list below a combo box, at 96 dots per inch.
constexpr int kDropDownHeight_px = 160;

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);
// A path field's sunken frame, in fixed colours: the system's dark shadow is black and would
// vanish on the black window.
constexpr COLORREF kFrameShadow = RGB(128, 128, 128);
constexpr COLORREF kFrameDarkShadow = RGB(96, 96, 96);
constexpr COLORREF kFrameLight = RGB(227, 227, 227);
constexpr COLORREF kFrameHighlight = RGB(255, 255, 255);

// A drive menu item's id: its action, counted from 1 (0 is no choice).
int menuId(DriveAction action) {
    return static_cast<int>(action) + 1;
}

// An edit control keeps its own context menu (cut, copy, paste); the path fields hand the
// right click to the window, which shows the drive's menu instead.
LRESULT CALLBACK pathFieldProc(HWND field, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                               DWORD_PTR) {
    if (message == WM_CONTEXTMENU) {
        return ::SendMessageW(::GetParent(field), WM_CONTEXTMENU, wParam, lParam);
    }
    if (message == WM_NCDESTROY) {
        ::RemoveWindowSubclass(field, pathFieldProc, 0);
    }
    return ::DefSubclassProc(field, message, wParam, lParam);
}

void frameLine(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
    const RECT line{left, top, right, bottom};
    const Brush brush(::CreateSolidBrush(colour));
    ::FillRect(dc, &line, brush.get());
}

// Two lines each side, as the system's sunken field border: shadow outside, dark shadow
// inside at the top and left; highlight outside, light inside at the bottom and right.
void drawSunkenFrame(HDC dc, const PixelRect& r) {
    const int right = r.left + r.width;
    const int bottom = r.top + r.height;
    frameLine(dc, r.left, r.top, right, r.top + 1, kFrameShadow);
    frameLine(dc, r.left, r.top, r.left + 1, bottom, kFrameShadow);
    frameLine(dc, r.left + 1, r.top + 1, right - 1, r.top + 2, kFrameDarkShadow);
    frameLine(dc, r.left + 1, r.top + 1, r.left + 2, bottom - 1, kFrameDarkShadow);
    frameLine(dc, r.left, bottom - 1, right, bottom, kFrameHighlight);
    frameLine(dc, right - 1, r.top, right, bottom, kFrameHighlight);
    frameLine(dc, r.left + 1, bottom - 2, right - 1, bottom - 1, kFrameLight);
    frameLine(dc, right - 2, r.top + 1, right - 1, bottom - 1, kFrameLight);
}

std::wstring textOf(HWND control) {
    const int length = ::GetWindowTextLengthW(control);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    ::GetWindowTextW(control, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The entry whose text the list shows exactly, case included, or -1: typed text that matches
// no entry is no selection.
int selectedEntryFor(HWND list, const std::wstring& shown) {
    if (shown.empty()) {
        return -1;
    }
    const auto count = static_cast<int>(::SendMessageW(list, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        const auto length = static_cast<std::size_t>(
            ::SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0));
        std::wstring entry(length + 1, L'\0');
        ::SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i),
                       reinterpret_cast<LPARAM>(entry.data()));
        entry.resize(length);
        if (entry == shown) {
            return i;
        }
    }
    return -1;
}

int selectedEntry(HWND list) {
    return selectedEntryFor(list, textOf(list));
}

std::wstring entryText(HWND list, int index) {
    const auto length = static_cast<std::size_t>(
        ::SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0));
    std::wstring entry(length + 1, L'\0');
    ::SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(entry.data()));
    entry.resize(length);
    return entry;
}

void select(HWND list, int index) {
    ::SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void setText(HWND control, std::string_view text) {
    ::SetWindowTextW(control, toUtf16(text).c_str());
}

struct ControlClass {
    const wchar_t* name;
    DWORD style;
    DWORD exStyle;
};

ControlClass classFor(const ControlPlace& place) {
    // Siblings clip one another, so where they overlap the one above in the Tab order shows.
    constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
    switch (place.kind) {
        case ControlKind::Label:
            // One line; a label too narrow for its text grows instead (fitLabel).
            return {L"STATIC",
                    kChild | SS_NOPREFIX | (place.alignRight ? SS_RIGHT : SS_LEFTNOWORDWRAP), 0};
        case ControlKind::ComboBox:
            // A port may be typed (a name not listed, a device path); a rate only chosen.
            if (place.role == ControlRole::BaudRates) {
                return {L"COMBOBOX", kChild | WS_VSCROLL | CBS_DROPDOWNLIST, 0};
            }
            return {L"COMBOBOX", kChild | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, 0};
        case ControlKind::Button:
            return {L"BUTTON", kChild | BS_PUSHBUTTON, 0};
        case ControlKind::PathField:
            // The window draws the border around it (drawSunkenFrame). A file dropped on it
            // goes to the window, which takes files.
            return {L"EDIT", kChild | ES_READONLY | ES_AUTOHSCROLL, 0};
        case ControlKind::NumberField:
            return {L"EDIT", kChild | ES_READONLY, 0};
        case ControlKind::Lamp:
            return {kLampClass, kChild, 0};
        case ControlKind::Gauge:
            return {kGaugeClass, kChild, 0};
        case ControlKind::Bevel:
            break;
    }
    return {nullptr, 0, 0};
}

Font makeFont(FontRole role, int dpi) {
    const FontChoice place = fontFor(role);
    const std::wstring family(place.family);
    return Font(::CreateFontW(-scaleToDpi(place.characterHeight_px, dpi), 0, 0, 0,
                              place.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                              DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                              DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, family.c_str()));
}

ServingSession::Time steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

int windowDpi(HWND window) {
    const UINT dpi = ::GetDpiForWindow(window);
    return dpi == 0 ? kBaseDpi : static_cast<int>(dpi);
}

std::string utf8(const std::filesystem::path& path) {
    return toUtf8(path.wstring());
}

}  // namespace

TMainForm::TMainForm(const WindowServices& given, HINSTANCE instance)
    : services(given),
      instance(instance),
      shown(*services.serial, *this, *this, *services.settings, services.listPorts, steadyNow,
            *services.run, services.defaultComName),
      loop(shown.session(), services.arrivals, SessionLoop::Kind::Window,
           services.run->session.lowLatency) {}

TMainForm::~TMainForm() {
    loop.stop();
    if (window != nullptr) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        ::DestroyWindow(window);
    }
}

bool TMainForm::create(std::string& failure) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource),
                                                        IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                                                        ::GetSystemMetrics(SM_CYICON), 0));
    windowClass.hIconSm = static_cast<HICON>(
        ::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                     ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    windowClass.lpszClassName = kWindowClass;
    // A second window in one process (the tests) finds the class made already.
    if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        failure = systemErrorText(::GetLastError());
        return false;
    }
    registerPaintedControls(instance);
    INITCOMMONCONTROLSEX common{};
    common.dwSize = sizeof(common);
    common.dwICC = ICC_STANDARD_CLASSES | ICC_BAR_CLASSES;  // the tooltip is a bar class
    ::InitCommonControlsEx(&common);

    // Laid out at left 490, top 186; start-up moves it to the saved place. A fixed frame with
    // no maximise box: the layout has one size.
    ::SetLastError(ERROR_SUCCESS);
    window = ::CreateWindowExW(
        WS_EX_ACCEPTFILES, kWindowClass, toUtf16(kWindowTitle).c_str(),
        (WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX)) | WS_CLIPCHILDREN, 490, 186,
        kOuterWidth_px, kOuterHeight_px, nullptr, nullptr, instance, this);
    if (window == nullptr) {
        failure = systemErrorText(::GetLastError());
        return false;
    }
    dpi = windowDpi(window);
    createControls();
    createPortStatus();
    makeFonts();
    applyLayout();
    shown.session().showAll();
    FormResize();
    FormCreate();
    return true;
}

// ---- The window procedure: one switch, one small function per message ----

LRESULT CALLBACK TMainForm::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* form = static_cast<TMainForm*>(creation->lpCreateParams);
        form->window = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TMainForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr) {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    return form->onMessage(message, wParam, lParam);
}

LRESULT TMainForm::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            onCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
            return 0;
        case kListChosen:
            ComPortsChange(static_cast<ControlRole>(wParam));
            return 0;
        case kErrorsDue:
            shown.showPendingErrors();
            return 0;
        case WM_ERASEBKGND:
            return 1;  // painted whole in WM_PAINT
        case WM_PAINT:
            onPaint();
            return 0;
        case WM_PRINTCLIENT: {
            RECT client{};
            ::GetClientRect(window, &client);
            paintClient(reinterpret_cast<HDC>(wParam), client);
            return 0;
        }
        case WM_CONTEXTMENU:
            onContextMenu(reinterpret_cast<HWND>(wParam),
                          {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
            return 0;
        case WM_DROPFILES:
            onDropFiles(reinterpret_cast<HDROP>(wParam));
            return 0;
        case WM_CTLCOLORSTATIC:
            return onControlColour(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
        case WM_CTLCOLORBTN:
            return reinterpret_cast<LRESULT>(black.get());
        case WM_SIZE:
            if (wParam != SIZE_MINIMIZED) {
                FormResize();
            }
            return 0;
        case WM_GETMINMAXINFO:
            onMinMaxInfo(*reinterpret_cast<MINMAXINFO*>(lParam));
            return 0;
        case WM_DPICHANGED:
            onDpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
            return 0;
        case WM_CLOSE:
            onClose();
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY: {
            const HWND going = window;
            window = nullptr;
            return ::DefWindowProcW(going, message, wParam, lParam);
        }
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

void TMainForm::onCommand(int id, int code, HWND sender) {
    if (id == IDOK) {
        // Return in the port box's text field confirms what was typed there.
        const HWND focus = ::GetFocus();
        if (focus != nullptr && ::GetParent(focus) == control(ControlRole::ComPorts)) {
            onListEvent(ControlRole::ComPorts, CBN_KILLFOCUS);
        }
        return;
    }
    const ControlPlace* place = placeOf(sender);
    if (place == nullptr) {
        return;
    }
    switch (place->role) {
        case ControlRole::ComPorts:
        case ControlRole::BaudRates:
            onListEvent(place->role, code);
            break;
        case ControlRole::Load:
            if (code == BN_CLICKED) {
                btnLoadClick(sender);
            }
            break;
        case ControlRole::Unload:
            if (code == BN_CLICKED) {
                btnUnloadClick(sender);
            }
            break;
        default:
            break;
    }
}

void TMainForm::onListEvent(ControlRole list, int code) {
    // Only the port box takes typed text.
    bool typing = false;
    bool& typed = list == ControlRole::ComPorts ? portsTyped : typing;
    switch (code) {
        case CBN_DROPDOWN:
            // Ports come and go: the list shows the ones there now.
            if (list == ControlRole::ComPorts) {
                shown.refreshPorts();
            }
            break;
        case CBN_SELCHANGE:
            // The list's text follows the choice only after this notification.
            typed = false;
            ::PostMessageW(window, kListChosen, static_cast<WPARAM>(list), 0);
            break;
        case CBN_EDITCHANGE:
            typed = true;
            break;
        case CBN_KILLFOCUS:
            // A typed text counts once, when it is confirmed: Return or leaving the field.
            if (typed) {
                typed = false;
                ComPortsChange(list);
            }
            break;
        default:
            break;
    }
}

void TMainForm::onPaint() {
    const BufferedPaint paint(window);
    paintClient(paint.dc(), paint.area());
}

void TMainForm::paintClient(HDC dc, const RECT& area) {
    ::FillRect(dc, &area, black.get());
    for (const ControlPlace& place : windowLayout()) {
        const PixelRect r = scaleRect(place.rect, dpi);
        if (place.kind == ControlKind::Bevel) {
            RECT frame{r.left, r.top, r.left + r.width, r.top + r.height};
            ::DrawEdge(dc, &frame, EDGE_RAISED, BF_RECT);
        } else if (place.kind == ControlKind::PathField) {
            drawSunkenFrame(dc, r);
        }
    }
}

LRESULT TMainForm::onControlColour(HDC dc, HWND control) {
    const ControlPlace* place = placeOf(control);
    if (place != nullptr && place->kind == ControlKind::PathField) {
        // Read-only, yet with the ordinary field's look.
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
    }
    // Labels and the track numbers: white on the black window.
    ::SetTextColor(dc, kWhite);
    ::SetBkColor(dc, kBlack);
    return reinterpret_cast<LRESULT>(black.get());
}

void TMainForm::onDpiChanged(int newDpi, const RECT& suggested) {
    dpi = newDpi;
    makeFonts();
    applyLayout();
    ::SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                   suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    FormResize();
    ::InvalidateRect(window, nullptr, FALSE);
}

void TMainForm::onMinMaxInfo(MINMAXINFO& info) const {
    // Dragging a border or a corner, or maximising, leaves the window at its size.
    const SIZE fixed = fixedOuterSize();
    info.ptMinTrackSize = {fixed.cx, fixed.cy};
    info.ptMaxTrackSize = {fixed.cx, fixed.cy};
    info.ptMaxSize = {fixed.cx, fixed.cy};
}

void TMainForm::onClose() {
    // A write waiting for its block is finished and answered first; the window closes then.
    if (!closed && !shown.mayClose()) {
        return;
    }
    FormClose();
    ::DestroyWindow(window);
}

void TMainForm::onContextMenu(HWND clicked, POINT screen) {
    int drive = -1;
    const ControlPlace* place = placeOf(clicked);
    if (place != nullptr) {
        drive = place->drive;
    }
    const bool fromKeyboard = screen.x == -1 && screen.y == -1;
    if (drive < 0 && clicked == window && !fromKeyboard) {
        POINT client = screen;
        ::ScreenToClient(window, &client);
        drive = driveAt(client);
    }
    if (drive < 0) {
        return;
    }
    if (fromKeyboard) {
        // Shift+F10 or the menu key: the menu opens at the drive's path field.
        RECT field{};
        ::GetWindowRect(control(ControlRole::ImagePath, drive), &field);
        screen = {field.left, field.bottom};
    }
    const HMENU menu = makeDriveMenu(drive);
    const int item = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, screen.x, screen.y, 0,
                                      window, nullptr);
    ::DestroyMenu(menu);
    if (item != 0) {
        driveMenuCommand(drive, item);
    }
}

void TMainForm::onDropFiles(HDROP drop) {
    POINT at{};
    ::DragQueryPoint(drop, &at);
    // One image per drive: of several files dropped at once, the first is taken.
    const UINT length = ::DragQueryFileW(drop, 0, nullptr, 0);
    std::wstring path(static_cast<std::size_t>(length) + 1, L'\0');
    const UINT copied = ::DragQueryFileW(drop, 0, path.data(), length + 1);
    ::DragFinish(drop);
    if (copied == 0) {
        return;
    }
    path.resize(copied);
    // The point is in the client area of the window dropped on: a path field, or the window.
    dropImage(at, std::filesystem::path(path));
}

// ---- Building the window from the layout table ----

void TMainForm::createControls() {
    const auto layout = windowLayout();
    // Created in Tab order, which the dialog manager's Tab key follows.
    for (int index : creationOrder()) {
        const ControlPlace& place = layout[static_cast<std::size_t>(index)];
        const ControlClass kind = classFor(place);
        if (kind.name == nullptr) {
            continue;
        }
        DWORD style = kind.style;
        if (place.tabStop) {
            style |= WS_TABSTOP;
        }
        if (!place.enabled) {
            style |= WS_DISABLED;
        }
        HWND made = ::CreateWindowExW(
            kind.exStyle, kind.name, toUtf16(place.caption).c_str(), style, 0, 0, 0, 0, window,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + index)), instance,
            nullptr);
        controls[static_cast<std::size_t>(index)] = made;
        if (place.kind == ControlKind::PathField) {
            ::SetWindowSubclass(made, pathFieldProc, 0, 0);
        }
    }
    for (const BaudChoice& choice : baudChoices) {
        ::SendMessageW(control(ControlRole::BaudRates), CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(toUtf16(choice.text).c_str()));
    }
    for (int k = 0; k < kWindowDrives; ++k) {
        lamps[static_cast<std::size_t>(enableLamp(k))] = control(ControlRole::EnableLamp, k);
        lamps[static_cast<std::size_t>(headLamp(k))] = control(ControlRole::HeadLamp, k);
    }
    lamps[static_cast<std::size_t>(Lamp::SerialRcv)] = control(ControlRole::SerialRcvLamp);
}

void TMainForm::createPortStatus() {
    statusLine = ::CreateWindowExW(0, L"STATIC", L"",
                                   WS_CHILD | WS_VISIBLE | SS_NOPREFIX | SS_CENTER | SS_ENDELLIPSIS,
                                   0, 0, 0, 0, window, nullptr, instance, nullptr);
    toolTip =
        ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                          WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr, instance, nullptr);
    // The box and its text field: the pointer rests on the field most of the time.
    const HWND ports = control(ControlRole::ComPorts);
    COMBOBOXINFO parts{};
    parts.cbSize = sizeof(parts);
    ::GetComboBoxInfo(ports, &parts);
    for (HWND part : {ports, parts.hwndItem}) {
        if (part == nullptr) {
            continue;
        }
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof(tool);
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = window;
        tool.uId = reinterpret_cast<UINT_PTR>(part);
        tool.lpszText = const_cast<wchar_t*>(L"");
        ::SendMessageW(toolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    showPortState(shown.portStateText());
}

void TMainForm::makeFonts() {
    std::array<Font, 4> made{};
    for (std::size_t role = 0; role < made.size(); ++role) {
        made[role] = makeFont(static_cast<FontRole>(role), dpi);
    }
    const auto layout = windowLayout();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (controls[i] != nullptr) {
            const HFONT font = made[static_cast<std::size_t>(layout[i].font)].get();
            ::SendMessageW(controls[i], WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        }
    }
    if (statusLine != nullptr) {
        ::SendMessageW(
            statusLine, WM_SETFONT,
            reinterpret_cast<WPARAM>(made[static_cast<std::size_t>(FontRole::Small)].get()), TRUE);
    }
    // The controls hold the new fonts before the old ones go.
    fonts = std::move(made);
}

void TMainForm::applyLayout() {
    const auto layout = windowLayout();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (controls[i] == nullptr) {
            continue;
        }
        const PixelRect r = scaleRect(layout[i].rect, dpi);
        // A combo box's height includes its open list.
        const int height = layout[i].kind == ControlKind::ComboBox
                               ? r.height + scaleToDpi(kDropDownHeight_px, dpi)
                               : r.height;
        if (layout[i].kind == ControlKind::PathField) {
            // Inside the frame the window draws.
            const int inset = scaleToDpi(kPathFrame_px, dpi);
            ::MoveWindow(controls[i], r.left + inset, r.top + inset, r.width - 2 * inset,
                         r.height - 2 * inset, TRUE);
            continue;
        }
        if (layout[i].kind == ControlKind::NumberField) {
            // The table's number box stands 4 px above its caption, where a Qt line edit,
            // which sets its text 4 px down, puts the number on the caption's top line. An
            // edit here draws its text at its top: one line at the caption's top does that.
            const PixelRect line =
                scaleRect({layout[i].rect.left, layout[i].rect.top + kNumberTextDrop_px,
                           layout[i].rect.width, kNumberLine_px},
                          dpi);
            ::MoveWindow(controls[i], line.left, line.top, line.width, line.height, TRUE);
            continue;
        }
        ::MoveWindow(controls[i], r.left, r.top, r.width, height, TRUE);
        if (layout[i].kind == ControlKind::Label) {
            fitLabel(static_cast<int>(i));
        }
    }
    if (statusLine != nullptr) {
        const PixelRect r = scaleRect(kPortStatusRect, dpi);
        ::MoveWindow(statusLine, r.left, r.top, r.width, r.height, TRUE);
    }
}

void TMainForm::fitLabel(int index) {
    // Labels are sized to their text: a stand-in for a missing font may need more room.
    const HWND label = controls[static_cast<std::size_t>(index)];
    const ControlPlace& place = windowLayout()[static_cast<std::size_t>(index)];
    const std::wstring text = textOf(label);
    const HDC dc = ::GetDC(label);
    SIZE needed{};
    {
        const Selected font(dc, fonts[static_cast<std::size_t>(place.font)].get());
        ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &needed);
    }
    ::ReleaseDC(label, dc);
    const PixelRect r = scaleRect(place.rect, dpi);
    if (needed.cx <= r.width) {
        return;
    }
    // A right-aligned label keeps its right edge.
    const int left = place.alignRight ? r.left + r.width - needed.cx : r.left;
    ::MoveWindow(label, left, r.top, needed.cx, r.height, TRUE);
}

SIZE TMainForm::fixedOuterSize() const {
    return {scaleToDpi(kOuterWidth_px, dpi), scaleToDpi(kOuterHeight_px, dpi)};
}

HWND TMainForm::control(ControlRole role, int drive) const {
    const int index = findControl(role, drive);
    return index < 0 ? nullptr : controls[static_cast<std::size_t>(index)];
}

const ControlPlace* TMainForm::placeOf(HWND sender) const {
    if (sender == nullptr || ::GetParent(sender) != window) {
        return nullptr;
    }
    const int index = ::GetDlgCtrlID(sender) - kFirstControlId;
    if (index < 0 || index >= kControlCount) {
        return nullptr;
    }
    return &windowLayout()[static_cast<std::size_t>(index)];
}

int TMainForm::driveOf(HWND sender, ControlRole role) const {
    for (int k = 0; k < kWindowDrives; ++k) {
        if (sender == control(role, k)) {
            return k;
        }
    }
    return -1;
}

// ---- Start-up and shutdown ----

void TMainForm::FormCreate() {
    shown.start();
}

void TMainForm::FormClose() {
    if (closed) {
        return;
    }
    closed = true;
    loop.stop();
    shown.close();
}

void TMainForm::FormResize() {
    const SIZE fixed = fixedOuterSize();
    RECT outer{};
    ::GetWindowRect(window, &outer);
    if (outer.right - outer.left != fixed.cx || outer.bottom - outer.top != fixed.cy) {
        ::SetWindowPos(window, nullptr, 0, 0, fixed.cx, fixed.cy,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void TMainForm::ComPortsChange(std::optional<ControlRole> changed) {
    using Changed = WindowPresenter::ChangedList;
    shown.choiceChanged(!changed                             ? Changed::None
                        : *changed == ControlRole::BaudRates ? Changed::Rates
                                                             : Changed::Ports);
}

void TMainForm::Timer1Timer() {
    shown.session().tick();
}

// ---- The operator's events for the drives ----

void TMainForm::btnLoadClick(HWND sender) {
    shown.load(driveOf(sender, ControlRole::Load));
}

void TMainForm::btnUnloadClick(HWND sender) {
    const int k = driveOf(sender, ControlRole::Unload);
    if (k >= 0) {
        shown.unload(k);
    }
}

bool TMainForm::mountImage(int drive, const std::filesystem::path& path, bool protect) {
    if (!shown.mount(drive, path)) {
        return false;
    }
    if (protect) {
        shown.setProtected(drive, true);
    }
    return true;
}

void TMainForm::unloadDrive(int drive) {
    shown.unload(drive);
}

int TMainForm::driveAt(POINT client) const {
    for (int k = 0; k < kWindowDrives; ++k) {
        const ControlPlace& panel =
            windowLayout()[static_cast<std::size_t>(findControl(ControlRole::PanelFrame, k))];
        const PixelRect r = scaleRect(panel.rect, dpi);
        if (client.x >= r.left && client.x < r.left + r.width && client.y >= r.top &&
            client.y < r.top + r.height) {
            return k;
        }
    }
    return -1;
}

HMENU TMainForm::makeDriveMenu(int drive) {
    const DriveMenu described = shown.driveMenu(drive);
    const auto append = [](HMENU menu, const DriveMenuItem& item) {
        UINT flags = MF_STRING;
        flags |= item.enabled ? 0 : MF_GRAYED;
        flags |= item.checked ? MF_CHECKED : 0;
        ::AppendMenuW(menu, flags, static_cast<UINT_PTR>(menuId(item.action)),
                      toUtf16(item.text).c_str());
    };
    const HMENU menu = ::CreatePopupMenu();
    for (const DriveMenuItem& item : described.items) {
        if (item.separatorBefore) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        }
        append(menu, item);
    }
    const HMENU shapes = ::CreatePopupMenu();
    for (const DriveMenuItem& item : described.newImage) {
        append(shapes, item);
    }
    ::AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(shapes),
                  toUtf16(described.newImageTitle).c_str());
    return menu;
}

void TMainForm::driveMenuCommand(int drive, int item) {
    const DriveMenu described = shown.driveMenu(drive);
    std::vector<DriveMenuItem> offered(described.items.begin(), described.items.end());
    offered.insert(offered.end(), described.newImage.begin(), described.newImage.end());
    for (const DriveMenuItem& entry : offered) {
        if (menuId(entry.action) == item) {
            shown.act(drive, entry.action);
            return;
        }
    }
}

bool TMainForm::newImage(int drive, std::string_view geometryName) {
    const DriveAction shape = geometryName == "8in"        ? DriveAction::New8in
                              : geometryName == "minidisk" ? DriveAction::NewMinidisk
                                                           : DriveAction::NewHd8mb;
    return shown.newImage(drive, shape);
}

bool TMainForm::dropImage(POINT client, const std::filesystem::path& path) {
    const int drive = driveAt(client);
    return drive >= 0 && shown.drop(drive, path);
}

void TMainForm::UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus,
                                 std::int32_t trackNum, std::int32_t trackLen) {
    shown.session().UpdateIndicators(driveNum, headStatus, trackNum, trackLen);
}

// ---- What the presenter says ----

void TMainForm::showPorts(const std::vector<PortEntry>& ports) {
    const HWND list = control(ControlRole::ComPorts);
    const std::wstring before = textOf(list);
    ::SendMessageW(list, CB_RESETCONTENT, 0, 0);
    for (const PortEntry& port : ports) {
        ::SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(toUtf16(port.name).c_str()));
    }
    // Emptying the list empties its text too; what the operator saw or typed stays.
    const int again = selectedEntryFor(list, before);
    if (again >= 0) {
        select(list, again);
    } else {
        ::SetWindowTextW(list, before.c_str());
    }
}

void TMainForm::showPortChoice(int entry, std::string_view text) {
    const HWND list = control(ControlRole::ComPorts);
    select(list, entry);
    if (entry < 0) {
        ::SetWindowTextW(list, toUtf16(text).c_str());
    }
}

std::string TMainForm::portText() const {
    const HWND list = control(ControlRole::ComPorts);
    const int chosen = selectedEntry(list);
    return toUtf8(chosen >= 0 ? entryText(list, chosen) : textOf(list));
}

void TMainForm::showBaudChoice(int entry) {
    select(control(ControlRole::BaudRates), entry);
}

int TMainForm::baudEntry() const {
    return static_cast<int>(::SendMessageW(control(ControlRole::BaudRates), CB_GETCURSEL, 0, 0));
}

void TMainForm::placeAt(std::int32_t left, std::int32_t top) {
    ::SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::pair<std::int32_t, std::int32_t> TMainForm::place() const {
    // A minimised window's place is the one it comes back to.
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    if (::IsIconic(window) && ::GetWindowPlacement(window, &placement)) {
        return {placement.rcNormalPosition.left, placement.rcNormalPosition.top};
    }
    RECT outer{};
    ::GetWindowRect(window, &outer);
    return {outer.left, outer.top};
}

void TMainForm::showDrive(std::int32_t drive, const DriveShown& state) {
    if (drive < 0 || drive >= kWindowDrives || window == nullptr) {
        return;
    }
    std::wstring text;
    if (state.loaded) {
        const std::wstring& wide = state.path.native();
        const std::u16string shownText = drivePathText(std::u16string(wide.begin(), wide.end()),
                                                       state.writeProtected, state.scratch);
        text.assign(shownText.begin(), shownText.end());
    }
    ::SetWindowTextW(control(ControlRole::ImagePath, drive), text.c_str());
    const HWND load = control(ControlRole::Load, drive);
    const HWND unload = control(ControlRole::Unload, drive);
    // A disabled button would leave the keyboard nowhere: the focus moves to the other one.
    const HWND focused = ::GetFocus();
    ::EnableWindow(load, state.loaded ? FALSE : TRUE);
    ::EnableWindow(unload, state.loaded ? TRUE : FALSE);
    if (focused == load && state.loaded) {
        ::SetFocus(unload);
    } else if (focused == unload && !state.loaded) {
        ::SetFocus(load);
    }
}

void TMainForm::showPortState(std::string_view sentence) {
    const std::wstring text = toUtf16(sentence);
    ::SetWindowTextW(statusLine, text.c_str());
    if (toolTip == nullptr) {
        return;
    }
    const HWND ports = control(ControlRole::ComPorts);
    COMBOBOXINFO parts{};
    parts.cbSize = sizeof(parts);
    ::GetComboBoxInfo(ports, &parts);
    for (HWND part : {ports, parts.hwndItem}) {
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof(tool);
        tool.hwnd = window;
        tool.uId = reinterpret_cast<UINT_PTR>(part);
        tool.lpszText = const_cast<wchar_t*>(text.c_str());
        ::SendMessageW(toolTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

void TMainForm::showError(std::string_view text) {
    services.boxes->showError(window, text);
}

void TMainForm::showPortError(std::string_view text) {
    services.boxes->showPortError(window, text);
}

void TMainForm::postClose() {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
}

void TMainForm::postErrors() {
    ::PostMessageW(window, kErrorsDue, 0, 0);
}

bool TMainForm::askYesNo(std::string_view question) {
    return services.boxes->askYesNo(window, question);
}

std::optional<std::filesystem::path> TMainForm::chooseImage(const std::filesystem::path& folder) {
    // Load is offered only while the drive is empty, so the dialog opens with no name.
    const std::optional<std::string> chosen =
        services.chooser->chooseImage(window, "", utf8(folder));
    if (!chosen) {
        return std::nullopt;
    }
    return std::filesystem::path(toUtf16(*chosen));
}

std::optional<std::filesystem::path> TMainForm::chooseNewImage(
    const std::filesystem::path& folder) {
    const std::optional<std::string> chosen =
        services.chooser->chooseNewImage(window, utf8(folder));
    if (!chosen) {
        return std::nullopt;
    }
    return std::filesystem::path(toUtf16(*chosen));
}

HistoryChoice TMainForm::chooseCheckpoint(const HistoryDialog& dialog) {
    return chooseCheckpointIn(window, dialog, services.runDialog);
}

// ---- What the drive service shows ----

void TMainForm::setTrackText(int drive, std::string_view text) {
    setText(control(ControlRole::TrackNumber, drive), text);
}

void TMainForm::setGauge(int drive, std::int32_t, std::int32_t, int percent) {
    setGaugePercent(control(ControlRole::TrackGauge, drive), percent);
}

void TMainForm::setTrackCaption(int drive, std::string_view caption) {
    setText(control(ControlRole::TrackCaption, drive), caption);
    fitLabel(findControl(ControlRole::TrackCaption, drive));
}

void TMainForm::setLamp(Lamp lamp, LampColour colour) {
    // The colour word is the system's own: red in the lowest byte.
    setLampColour(lamps[static_cast<std::size_t>(lamp)], static_cast<COLORREF>(colour));
}

// ---- The program ----

namespace {

// The control page over the window's drives: its requests run on the window's thread, from
// its message loop (modal boxes' loops included). A page that cannot start is said in an
// error box, and the window serves without it.
class WindowPage {
  public:
    WindowPage(TMainForm& form, MessageBoxes& boxes, ControlPageLauncher& launcher,
               const ServerOptions& options)
        : launcher(launcher), drives(form.session(), kWindowDrives) {
        std::string error;
        work = Win32Dispatch::make(Win32Dispatch::Loop::Messages, error);
        if (work) {
            started = launcher.start(options, drives, work->dispatch(), error);
        } else {
            error = "control page: " + error;
        }
        if (!started) {
            boxes.showError(form.handle(), error);
        }
    }
    ~WindowPage() {
        if (started) {
            launcher.stop();
        }
    }
    WindowPage(const WindowPage&) = delete;
    WindowPage& operator=(const WindowPage&) = delete;

  private:
    ControlPageLauncher& launcher;
    SessionDriveControl drives;
    std::unique_ptr<Win32Dispatch> work;
    bool started = false;
};

}  // namespace

int runWindow(const WindowServices& services, HINSTANCE instance, int showCommand) {
    INITCOMMONCONTROLSEX common{};
    common.dwSize = sizeof(common);
    common.dwICC = ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&common);

    TMainForm MainForm(services, instance);
    std::string failure;
    if (!MainForm.create(failure)) {
        const std::wstring text = toUtf16("Cannot create the main window: " + failure);
        ::MessageBoxW(nullptr, text.c_str(), toUtf16(kWindowTitle).c_str(), MB_OK | MB_ICONERROR);
        return 1;
    }
    std::optional<WindowPage> page;
    if (services.controlPage != nullptr) {
        page.emplace(MainForm, *services.boxes, *services.controlPage, *services.run);
    }
    ::ShowWindow(MainForm.handle(), showCommand);
    ::UpdateWindow(MainForm.handle());

    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        // The dialog manager gives the window its Tab and Return keys.
        if (!::IsDialogMessageW(MainForm.handle(), &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    return static_cast<int>(message.wParam);
}

}  // namespace corvid::win32
