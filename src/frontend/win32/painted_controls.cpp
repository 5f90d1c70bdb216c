/*
 * Draws two custom window classes, the lamp and the gauge, each keeping its one shown value in the
 * window's user data: a COLORREF for a lamp, a whole percent for a gauge. Both classes share one
 * window procedure that takes a paint function and draws through BufferedPaint, an off-screen
 * bitmap copied to the screen when painting ends. registerPaintedControls must run before any
 * window of either class is created. The setters store a value and invalidate only when it differs
 * from the one held.
 */
#include "frontend/win32/painted_controls.h"

#include "frontend/win32/gdi_objects.h"
#include "frontend/win32/window_layout.h"

namespace corvid::win32 {

namespace {

constexpr COLORREF kGrey = RGB(128, 128, 128);
constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kLime = RGB(0, 255, 0);

// Each control keeps what it shows in its window's user data; no allocation.
LONG_PTR shown(HWND window) {
    return ::GetWindowLongPtrW(window, GWLP_USERDATA);
}

void fillRect(HDC dc, const RECT& rect, COLORREF colour) {
    const Brush brush(::CreateSolidBrush(colour));
    ::FillRect(dc, &rect, brush.get());
}

void paintLamp(HWND window, HDC dc, const RECT& area) {
    fillRect(dc, area, kBlack);
    // The circle's diameter is the box's height, centred across its width.
    const int diameter = area.bottom - area.top;
    // Example: a box 20 wide and 10 high gives diameter 10 and left offset (20 - 10) / 2 = 5, so
    // the circle spans 5 to 15.
    const int left = area.left + (area.right - area.left - diameter) / 2;
    const Brush fill(::CreateSolidBrush(static_cast<COLORREF>(shown(window))));
    const Pen outline(::CreatePen(PS_SOLID, 1, kBlack));
    // Declared after the brush and pen, these selections are destroyed before the objects they
    // hold.
    const Selected brush(dc, fill.get());
    const Selected pen(dc, outline.get());
    ::Ellipse(dc, left, area.top, left + diameter, area.top + diameter);
}

void paintGauge(HWND window, HDC dc, const RECT& whole) {
    RECT area = whole;
    fillRect(dc, area, kWhite);
    // The stored percent and the bar's pixel width go to gaugeFill, which gives the lime width in
    // pixels.
    const int filled = gaugeFill(static_cast<int>(shown(window)), area.right - area.left);
    area.right = area.left + filled;
    if (filled > 0) {
        fillRect(dc, area, kLime);
    }
}

// The lamp and gauge procedures differ only in the paint function passed here.
LRESULT CALLBACK paintedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                             void (*paint)(HWND, HDC, const RECT&)) {
    switch (message) {
        case WM_ERASEBKGND:
            return 1;  // painted whole in WM_PAINT
        case WM_PAINT: {
            // The buffer is copied to the window when this object leaves scope, after paint has
            // drawn everything.
            const BufferedPaint buffered(window);
            paint(window, buffered.dc(), buffered.area());
            return 0;
        }
        case WM_PRINTCLIENT: {
            // Printing the window (PrintWindow, a screenshot) draws what the screen shows.
            RECT client{};
            ::GetClientRect(window, &client);
            // wParam carries the target DC, so the control draws straight into it without a
            // buffer.
            paint(window, reinterpret_cast<HDC>(wParam), client);
            return 0;
        }
        case WM_NCHITTEST:
            return HTTRANSPARENT;  // clicking a lamp or a gauge does nothing
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

LRESULT CALLBACK lampProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE arrives before any paint, so every lamp shows grey until its first
    // setLampColour.
    if (message == WM_NCCREATE) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, static_cast<LONG_PTR>(kGrey));
    }
    return paintedProc(window, message, wParam, lParam, paintLamp);
}

LRESULT CALLBACK gaugeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return paintedProc(window, message, wParam, lParam, paintGauge);
}

// No background brush is set, because each procedure paints its whole client area itself.
void registerClass(HINSTANCE instance, const wchar_t* name, WNDPROC proc) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = proc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = name;
    ::RegisterClassExW(&windowClass);
}

void show(HWND window, LONG_PTR value) {
    // Comparing first is what lets a repeated value skip both the store and the repaint.
    if (shown(window) != value) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, value);
        ::InvalidateRect(window, nullptr, FALSE);
    }
}

}  // namespace

BufferedPaint::BufferedPaint(HWND window) : window(window) {
    screen = ::BeginPaint(window, &paint);
    ::GetClientRect(window, &client);
    memory = ::CreateCompatibleDC(screen);
    // The bitmap is made from the screen DC rather than the new memory DC, whose default bitmap is
    // monochrome, so it matches the screen's colour format.
    bitmap.reset(::CreateCompatibleBitmap(screen, client.right, client.bottom));
    previous = ::SelectObject(memory, bitmap.get());
}

// The memory DC gets its original bitmap back before it is deleted, and EndPaint closes the
// BeginPaint from the constructor.
BufferedPaint::~BufferedPaint() {
    ::BitBlt(screen, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
    ::SelectObject(memory, previous);
    ::DeleteDC(memory);
    ::EndPaint(window, &paint);
}

void registerPaintedControls(HINSTANCE instance) {
    registerClass(instance, kLampClass, lampProc);
    registerClass(instance, kGaugeClass, gaugeProc);
}

void setLampColour(HWND lamp, COLORREF colour) {
    show(lamp, static_cast<LONG_PTR>(colour));
}

COLORREF lampColour(HWND lamp) {
    return static_cast<COLORREF>(shown(lamp));
}

void setGaugePercent(HWND gauge, int percent) {
    // The percent is stored as given, with no clamping in this function.
    show(gauge, percent);
}

int gaugePercent(HWND gauge) {
    return static_cast<int>(shown(gauge));
}

}  // namespace corvid::win32
