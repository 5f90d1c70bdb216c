#pragma once

#include <windows.h>

#include <utility>

// GDI objects owned by the code that made them: each is deleted exactly once.
namespace corvid::win32 {

template <typename Handle>
class GdiObject {
  public:
    GdiObject() = default;
    explicit GdiObject(Handle owned) : handle(owned) {}
    ~GdiObject() { reset(); }
    GdiObject(GdiObject&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    GdiObject& operator=(GdiObject&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle, nullptr));
        }
        return *this;
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;

    void reset(Handle next = nullptr) {
        if (handle != nullptr) {
            ::DeleteObject(handle);
        }
        handle = next;
    }
    Handle get() const { return handle; }

  private:
    Handle handle = nullptr;
};

using Font = GdiObject<HFONT>;
using Brush = GdiObject<HBRUSH>;
using Pen = GdiObject<HPEN>;
using Bitmap = GdiObject<HBITMAP>;

// Selects an object into a DC for one scope and puts the previous one back.
class Selected {
  public:
    Selected(HDC dc, HGDIOBJ object) : dc(dc), previous(::SelectObject(dc, object)) {}
    ~Selected() { ::SelectObject(dc, previous); }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

  private:
    HDC dc = nullptr;
    HGDIOBJ previous = nullptr;
};

// Paints a window through an off-screen bitmap and copies it in one go, so nothing flickers.
class BufferedPaint {
  public:
    explicit BufferedPaint(HWND window);
    ~BufferedPaint();
    BufferedPaint(const BufferedPaint&) = delete;
    BufferedPaint& operator=(const BufferedPaint&) = delete;

    HDC dc() const { return memory; }
    const RECT& area() const { return client; }

  private:
    HWND window = nullptr;
    PAINTSTRUCT paint{};
    HDC screen = nullptr;
    HDC memory = nullptr;
    RECT client{};
    Bitmap bitmap;
    HGDIOBJ previous = nullptr;
};

}  // namespace corvid::win32
