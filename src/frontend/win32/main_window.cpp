#include "frontend/win32/main_window.h"

#include <commctrl.h>

#include <algorithm>
#include <vector>

#include "core/images/blank_image.h"
#include "core/images/file_names.h"
#include "core/serial/baud_rates.h"
#include "core/settings/mount_memory.h"
#include "frontend/win32/painted_controls.h"
#include "frontend/win32/port_status_text.h"
#include "frontend/win32/text_utf16.h"

namespace corvid::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"CorvidMainForm";
constexpr int kFirstControlId = 1000;
constexpr int kIconResource = 1;
// Posted when a list's choice changed, so the handler sees the list's new text.
constexpr UINT kListChosen = WM_APP + 1;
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

constexpr std::string_view kProtectedMark = "[protected] ";

// The items of a drive's context menu.
enum DriveMenuItem : int {
    kMenuLoad = 1,
    kMenuUnload,
    kMenuProtect,
    kMenuNew8in,
    kMenuNewMinidisk,
    kMenuNewHd8mb,
};

struct NewImageChoice {
    int item;
    const wchar_t* text;
    std::string_view geometry;
};
constexpr std::array<NewImageChoice, 3> kNewImageChoices{{
    {kMenuNew8in, L"8-inch (77 \u00D7 4384)", "8in"},
    {kMenuNewMinidisk, L"Minidisk (35 \u00D7 2192)", "minidisk"},
    {kMenuNewHd8mb, L"8 MB hard disk (2048 \u00D7 4384)", "hd8mb"},
}};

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
    ::SetWindowTextW(control, widen(text).c_str());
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

int entryForRate(std::int32_t rate) {
    for (std::size_t i = 0; i < baudChoices.size(); ++i) {
        if (baudChoices[i].rate == rate) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int windowDpi(HWND window) {
    const UINT dpi = ::GetDpiForWindow(window);
    return dpi == 0 ? kBaseDpi : static_cast<int>(dpi);
}

}  // namespace

TMainForm::TMainForm(const WindowServices& given, HINSTANCE instance)
    : services(given),
      instance(instance),
      serving(*services.serial, *this, *this, steadyNow, services.session),
      loop(serving, services.arrivals, SessionLoop::Kind::Window, services.session.lowLatency) {}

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

    // Laid out at left 490, top 186; start-up moves it to the saved place.
    ::SetLastError(ERROR_SUCCESS);
    window =
        ::CreateWindowExW(WS_EX_ACCEPTFILES, kWindowClass, std::wstring(kWindowCaptionW).c_str(),
                          WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 490, 186, kOuterWidth_px,
                          kOuterHeight_px, nullptr, nullptr, instance, this);
    if (window == nullptr) {
        failure = systemErrorText(::GetLastError());
        return false;
    }
    dpi = windowDpi(window);
    createControls();
    createPortStatus();
    makeFonts();
    applyLayout();
    serving.showAll();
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
        // Return in a list's text field confirms what was typed there.
        const HWND focus = ::GetFocus();
        for (ControlRole list : {ControlRole::ComPorts, ControlRole::BaudRates}) {
            if (focus != nullptr && ::GetParent(focus) == control(list)) {
                onListEvent(list, CBN_KILLFOCUS);
            }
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
    bool& typed = list == ControlRole::ComPorts ? portsTyped : baudTyped;
    switch (code) {
        case CBN_DROPDOWN:
            // Ports come and go: the list shows the ones there now.
            if (list == ControlRole::ComPorts) {
                refreshPortList();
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
            kind.exStyle, kind.name, widen(place.caption).c_str(), style, 0, 0, 0, 0, window,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + index)), instance,
            nullptr);
        controls[static_cast<std::size_t>(index)] = made;
        if (place.kind == ControlKind::PathField) {
            ::SetWindowSubclass(made, pathFieldProc, 0, 0);
        }
    }
    for (const BaudChoice& choice : baudChoices) {
        ::SendMessageW(control(ControlRole::BaudRates), CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(widen(choice.text).c_str()));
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
    portChanged(portStatus);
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

POINT TMainForm::windowTopLeft() const {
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

void TMainForm::error(std::string_view text) {
    services.boxes->showError(window, text);
}

void TMainForm::refuseSetting(std::string_view name) {
    error(invalidDataTypeMessage(name));
}

// ---- Start-up and shutdown ----

bool TMainForm::readStartupSettings() {
    SettingsStore& store = *services.settings;
    const SettingRead<std::string> com =
        readTextSetting(store.read(kComNameSetting), services.defaultComName);
    if (!com.accepted) {
        refuseSetting(kComNameSetting);
        return false;
    }
    comName = com.value;
    storedComName = comName;

    const SettingRead<std::int32_t> baud = readIntegerSetting(store.read(kBaudIndexSetting), 0);
    if (!baud.accepted) {
        refuseSetting(kBaudIndexSetting);
        return false;
    }
    storedBaudIndex = baud.value;
    select(control(ControlRole::BaudRates), baudSelectionForIndex(baud.value));

    const SettingRead<std::int32_t> top =
        readIntegerSetting(store.read(kFormTopSetting), kDefaultFormPosition);
    if (!top.accepted) {
        refuseSetting(kFormTopSetting);
        return false;
    }
    ::SetWindowPos(window, nullptr, windowTopLeft().x, top.value, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

    const SettingRead<std::int32_t> left =
        readIntegerSetting(store.read(kFormLeftSetting), kDefaultFormPosition);
    if (!left.accepted) {
        refuseSetting(kFormLeftSetting);
        return false;
    }
    // Not held to the screen: the window goes where it was.
    ::SetWindowPos(window, nullptr, left.value, windowTopLeft().y, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return true;
}

void TMainForm::FormCreate() {
    if (!readStartupSettings()) {
        // The rest of start-up is skipped: no port list, no port, no remembered drives, no
        // poller.
        return;
    }
    // The command line's choices hold for this run only.
    if (services.portOverride) {
        comName = *services.portOverride;
        portOverridden = true;
    }
    if (services.baudOverride) {
        select(control(ControlRole::BaudRates), entryForRate(*services.baudOverride));
        baudOverridden = true;
    }
    GetAvailableComPorts();
    // A port that will not open at start-up is not reported: the server idles until the
    // operator chooses a port or a rate.
    startingUp = true;
    ComPortsChange();
    startingUp = false;
    serving.start();
    mountRememberedDrives();
}

void TMainForm::mountRememberedDrives() {
    SettingsStore& store = *services.settings;
    std::vector<RememberedMount> mounts =
        readRememberedDrives([&store](std::string_view name) { return store.read(name); });
    drivesRead = true;
    // A drive named on the command line takes that image for this run instead.
    std::erase_if(mounts, [this](const RememberedMount& remembered) {
        return std::ranges::any_of(
            services.mounts, [&](const auto& given) { return given.first == remembered.drive; });
    });
    for (const auto& [drive, path] : services.mounts) {
        mounts.push_back({drive, false, narrow(path.wstring())});
    }
    const std::string failures = mountRemembered(
        mounts, [this](std::int32_t drive, const std::filesystem::path& path, bool protect) {
            return mountQuietly(drive, path, protect);
        });
    if (!failures.empty()) {
        error(failures);
    }
}

std::vector<RememberedMount> TMainForm::rememberedDrives() const {
    std::vector<RememberedMount> loaded;
    for (std::int32_t drive = 0; drive < kWindowDrives; ++drive) {
        if (serving.isLoaded(drive)) {
            loaded.push_back(
                {drive, serving.isProtected(drive), narrow(serving.mountedPath(drive).wstring())});
        }
    }
    return loaded;
}

void TMainForm::FormClose() {
    if (closed) {
        return;
    }
    closed = true;
    loop.stop();
    const std::vector<RememberedMount> loaded = rememberedDrives();
    serving.unmountAll();
    serving.closePort();
    if (!services.saveSettings) {
        return;
    }
    const POINT topLeft = windowTopLeft();
    const std::string comToSave = portOverridden ? storedComName : comName;
    const int baudToSave =
        baudOverridden ? storedBaudIndex : selectedEntry(control(ControlRole::BaudRates));
    std::vector<SettingWrite> writes = settingsToWrite(comToSave, baudToSave, topLeft.y, topLeft.x);
    if (drivesRead) {
        for (SettingWrite& write : rememberedDrivesToWrite(loaded)) {
            writes.push_back(std::move(write));
        }
    }
    for (const SettingWrite& write : writes) {
        const std::string failure = services.settings->write(write.name, write.text);
        if (!failure.empty()) {
            // Images and port are already closed; nothing is served after this.
            error(failure);
            return;
        }
    }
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

// ---- The port ----

void TMainForm::GetAvailableComPorts() {
    serving.closePort();
    portChanged({PortState::Closed, comName, 0, {}});
    const HWND list = control(ControlRole::ComPorts);
    ::SendMessageW(list, CB_RESETCONTENT, 0, 0);
    int selected = -1;
    int count = 0;
    for (const ListedComPort& port : services.listPorts()) {
        ::SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(port.name).c_str()));
        if (selected < 0 && port.name == comName) {
            selected = count;
        }
        ++count;
    }
    select(list, selected);
}

void TMainForm::refreshPortList() {
    const HWND list = control(ControlRole::ComPorts);
    const std::wstring shown = textOf(list);
    ::SendMessageW(list, CB_RESETCONTENT, 0, 0);
    for (const ListedComPort& port : services.listPorts()) {
        ::SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(port.name).c_str()));
    }
    // Emptying the list empties its text too; what the operator saw or typed stays.
    const int again = selectedEntryFor(list, shown);
    if (again >= 0) {
        select(list, again);
    } else {
        ::SetWindowTextW(list, shown.c_str());
    }
}

void TMainForm::ComPortsChange(std::optional<ControlRole> changed) {
    serving.closePort();
    const HWND ports = control(ControlRole::ComPorts);
    const int chosenPort = selectedEntry(ports);
    const std::wstring shown = textOf(ports);
    if (chosenPort >= 0) {
        comName = narrow(entryText(ports, chosenPort));
        // The operator's own choice ends the command line's for this run.
        if (changed == ControlRole::ComPorts) {
            portOverridden = false;
        }
    } else if (!shown.empty()) {
        // A name typed into the box: a port not listed, or a device path.
        comName = narrow(shown);
        if (changed == ControlRole::ComPorts) {
            portOverridden = false;
        }
    }
    if (changed == ControlRole::BaudRates) {
        baudOverridden = false;
    }
    const std::int32_t rate =
        baudOverridden ? *services.baudOverride
                       : baudRateForIndex(selectedEntry(control(ControlRole::BaudRates)));
    const PortOpenResult result = serving.openPort(
        comName, rate, startingUp ? FailureReport::Silent : FailureReport::Message);
    if (!result.ok()) {
        select(ports, -1);
    }
}

void TMainForm::Timer1Timer() {
    serving.tick();
}

void TMainForm::portChanged(const PortStatus& status) {
    portStatus = status;
    const std::wstring text = widen(portStatusText(status));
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

// ---- Drives ----

void TMainForm::btnLoadClick(HWND sender) {
    const int k = driveOf(sender, ControlRole::Load);
    if (k < 0) {
        return;
    }
    // Load is enabled only while the drive is empty, so the dialog opens with no name.
    const std::optional<std::string> chosen = services.chooser->chooseImage(window, "", lastFolder);
    if (!chosen) {
        return;
    }
    mountImage(k, std::filesystem::path(widen(*chosen)));
}

bool TMainForm::mountImage(int drive, const std::filesystem::path& path, bool protect) {
    if (drive < 0 || drive >= kWindowDrives) {
        return false;
    }
    const MountResult result = mountQuietly(drive, path, protect);
    if (!result.mounted) {
        error(result.error);
        return false;
    }
    return true;
}

MountResult TMainForm::mountQuietly(int drive, const std::filesystem::path& path, bool protect) {
    if (drive < 0 || drive >= kWindowDrives) {
        MountResult outside;
        outside.error = "There is no drive " + std::to_string(drive) + " in the window";
        return outside;
    }
    const MountResult result = serving.mount(drive, path, protect);
    if (!result.mounted) {
        return result;
    }
    readOnlyDrives[static_cast<std::size_t>(drive)] = result.readOnly;
    rememberFolderOf(path);
    showDrivePath(drive);
    const HWND load = control(ControlRole::Load, drive);
    const HWND unload = control(ControlRole::Unload, drive);
    const bool hadFocus = ::GetFocus() == load;
    ::EnableWindow(load, FALSE);
    ::EnableWindow(unload, TRUE);
    if (hadFocus) {
        ::SetFocus(unload);  // a disabled button would leave the keyboard nowhere
    }
    return result;
}

void TMainForm::showDrivePath(int drive) {
    const std::filesystem::path path = serving.mountedPath(drive);
    std::wstring shown;
    if (!path.empty()) {
        const std::wstring& wide = path.native();
        const std::u16string shortened = ShortenFileName(std::u16string(wide.begin(), wide.end()));
        if (serving.isProtected(drive)) {
            shown = widen(kProtectedMark);
        }
        shown.append(shortened.begin(), shortened.end());
    }
    ::SetWindowTextW(control(ControlRole::ImagePath, drive), shown.c_str());
}

void TMainForm::rememberFolderOf(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        lastFolder = narrow(folder.wstring());
    }
}

void TMainForm::btnUnloadClick(HWND sender) {
    const int k = driveOf(sender, ControlRole::Unload);
    if (k < 0) {
        return;
    }
    unloadDrive(k);
}

void TMainForm::unloadDrive(int k) {
    if (k < 0 || k >= kWindowDrives) {
        return;
    }
    serving.unmount(k);
    readOnlyDrives[static_cast<std::size_t>(k)] = false;
    ::SetWindowTextW(control(ControlRole::ImagePath, k), L"");
    const HWND load = control(ControlRole::Load, k);
    const HWND unload = control(ControlRole::Unload, k);
    const bool hadFocus = ::GetFocus() == unload;
    ::EnableWindow(load, TRUE);
    ::EnableWindow(unload, FALSE);
    if (hadFocus) {
        ::SetFocus(load);
    }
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
    const bool loaded = !serving.mountedPath(drive).empty();
    const bool isProtected = serving.isProtected(drive);
    const HMENU menu = ::CreatePopupMenu();
    ::AppendMenuW(menu, MF_STRING | (loaded ? MF_GRAYED : 0), kMenuLoad, L"Load\u2026");
    ::AppendMenuW(menu, MF_STRING | (loaded ? 0 : MF_GRAYED), kMenuUnload, L"Unload");
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    // Protection belongs to a loaded image; a file that can only be read stays protected.
    const bool canToggle = loaded && !readOnlyDrives[static_cast<std::size_t>(drive)];
    ::AppendMenuW(menu, MF_STRING | (isProtected ? MF_CHECKED : 0) | (canToggle ? 0 : MF_GRAYED),
                  kMenuProtect, L"Write-protect");
    const HMENU geometries = ::CreatePopupMenu();
    for (const NewImageChoice& choice : kNewImageChoices) {
        ::AppendMenuW(geometries, MF_STRING, static_cast<UINT_PTR>(choice.item), choice.text);
    }
    ::AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(geometries), L"New image\u2026");
    return menu;
}

void TMainForm::driveMenuCommand(int drive, int item) {
    switch (item) {
        case kMenuLoad:
            btnLoadClick(control(ControlRole::Load, drive));
            return;
        case kMenuUnload:
            unloadDrive(drive);
            return;
        case kMenuProtect:
            setDriveProtected(drive, !serving.isProtected(drive));
            return;
        default:
            break;
    }
    for (const NewImageChoice& choice : kNewImageChoices) {
        if (choice.item == item) {
            newImage(drive, choice.geometry);
        }
    }
}

void TMainForm::setDriveProtected(int drive, bool on) {
    if (drive < 0 || drive >= kWindowDrives) {
        return;
    }
    if (serving.setProtected(drive, on)) {
        showDrivePath(drive);
    }
}

bool TMainForm::newImage(int drive, std::string_view geometryName) {
    const GeometryParse geometry = parseGeometry(geometryName);
    if (!geometry.geometry) {
        error(geometry.error);
        return false;
    }
    const std::optional<std::string> chosen = services.chooser->chooseNewImage(window, lastFolder);
    if (!chosen) {
        return false;
    }
    const std::filesystem::path path(widen(*chosen));
    const BlankImageResult made = createBlankImage(path, *geometry.geometry);
    if (!made.created) {
        error(made.error);
        return false;
    }
    unloadDrive(drive);
    return mountImage(drive, path);
}

bool TMainForm::dropImage(POINT client, const std::filesystem::path& path) {
    const int drive = driveAt(client);
    if (drive < 0) {
        return false;
    }
    // As in the Qt window: a drop on a loaded drive replaces its image.
    unloadDrive(drive);
    return mountImage(drive, path);
}

void TMainForm::UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus,
                                 std::int32_t trackNum, std::int32_t trackLen) {
    serving.UpdateIndicators(driveNum, headStatus, trackNum, trackLen);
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

void TMainForm::showPortError(std::string_view message) {
    services.boxes->showPortError(window, message);
}

// ---- The program ----

int runWindow(const WindowServices& services, HINSTANCE instance, int showCommand) {
    INITCOMMONCONTROLSEX common{};
    common.dwSize = sizeof(common);
    common.dwICC = ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&common);

    TMainForm MainForm(services, instance);
    std::string failure;
    if (!MainForm.create(failure)) {
        const std::wstring text = widen("Cannot create the main window: " + failure);
        ::MessageBoxW(nullptr, text.c_str(), std::wstring(kWindowCaptionW).c_str(),
                      MB_OK | MB_ICONERROR);
        return 1;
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
