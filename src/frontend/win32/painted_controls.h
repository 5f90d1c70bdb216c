#pragma once

#include <windows.h>

// The two controls the system does not have: the lamp (a filled circle with a one-pixel black
// outline) and the gauge (a white bar filling with lime from the left). Both repaint only when
// what they show changes, through an off-screen bitmap.
namespace corvid::win32 {

inline constexpr wchar_t kLampClass[] = L"CorvidLamp";
inline constexpr wchar_t kGaugeClass[] = L"CorvidGauge";

// Registers both window classes once per process.
void registerPaintedControls(HINSTANCE instance);

// Sets a lamp's fill; the same colour again paints nothing.
void setLampColour(HWND lamp, COLORREF colour);
COLORREF lampColour(HWND lamp);

// Sets a gauge's whole percent (0-100); the same percent again paints nothing.
void setGaugePercent(HWND gauge, int percent);
int gaugePercent(HWND gauge);

}  // namespace corvid::win32
