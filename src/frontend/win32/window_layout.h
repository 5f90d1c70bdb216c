#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// The main window's fixed layout as plain data: where each control stands at 96 dots per
// inch, what it shows, its font and its place in the Tab order. No window-system types, so the
// table and the scaling can be checked anywhere.

namespace corvid::win32 {

enum class ControlKind : std::uint8_t {
    Label,     // white text on the black window
    ComboBox,  // drop-down list with an editable text field
    Button,
    PathField,    // read-only edit with the standard border and background
    NumberField,  // read-only edit without border, bold white on black
    Lamp,         // filled circle with a one-pixel black outline
    Gauge,        // white bar filling with lime from the left
    Bevel,        // raised frame drawn behind a drive panel
};

// What a control does, so the window can reach "drive k's Load button" without names.
enum class ControlRole : std::uint8_t {
    Caption,  // labels that never change
    ComPorts,
    BaudRates,
    SerialRcvLamp,
    PanelFrame,
    Title,
    TrackCaption,
    TrackNumber,
    TrackGauge,
    ImagePath,
    Load,
    Unload,
    EnableLamp,
    HeadLamp,
};

enum class FontRole : std::uint8_t {
    Small,   // "MS Sans Serif" 8 points: character height 11 pixels
    Medium,  // "MS Sans Serif" 10 points: 13 pixels
    Title,   // "Arial" 14 points bold: 19 pixels
    Number,  // "MS Sans Serif" 10 points bold: 13 pixels
};

struct FontChoice {
    std::wstring_view family;
    int characterHeight_px = 0;  // at 96 dots per inch
    bool bold = false;
};

FontChoice fontFor(FontRole role);

struct PixelRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

inline constexpr int kNoTabOrder = -1;
inline constexpr int kNoDrive = -1;

struct ControlPlace {
    std::string_view name;  // the control's name in the layout, e.g. "btnLoad0"
    ControlKind kind = ControlKind::Label;
    ControlRole role = ControlRole::Caption;
    int drive = kNoDrive;
    PixelRect rect;
    std::string_view caption;
    FontRole font = FontRole::Small;
    int tabOrder = kNoTabOrder;  // the layout's Tab order number; fields have one but no stop
    bool tabStop = false;
    bool enabled = true;
    bool alignRight = false;
};

inline constexpr int kControlCount = 6 + 12 * 4 + 2;

// Every control of the window, in no particular order.
std::span<const ControlPlace, kControlCount> windowLayout();

// The table's entries in the order the window creates them: the layout's Tab order first,
// then the controls without one, so the dialog manager's Tab walks the Tab order.
std::array<int, kControlCount> creationOrder();

// The entry of a role and drive; -1 if there is none.
int findControl(ControlRole role, int drive = kNoDrive);

// The window's fixed outer size at 96 dots per inch, frame and title bar included.
inline constexpr int kOuterWidth_px = 512;
inline constexpr int kOuterHeight_px = 575;
inline constexpr int kBaseDpi = 96;

// The footer line with the port's state, between the two captions of the bottom margin. Not
// part of the layout table: it is this window's own addition.
inline constexpr PixelRect kPortStatusRect{164, 512, 238, 13};

// A track number field's window is one line high at the top of its laid-out box: an edit
// centres its line in its height, which would set the number below its "Track" caption's top
// line, and the taller box would cover the top of drive 0's path field frame.
inline constexpr int kNumberLine_px = 16;
// How far below its box's top a Qt line edit sets a number's text: the table, which matches
// the Qt form, places each number box that much above its caption.
inline constexpr int kNumberTextDrop_px = 4;

// A path field's sunken frame lies along the edge of its rectangle; the field itself sits
// this far inside it.
inline constexpr int kPathFrame_px = 2;

// A length laid out at 96 dots per inch, at `dpi`: rounded to the nearest pixel, halves away
// from zero, as the system's own MulDiv rounds.
int scaleToDpi(int length96, int dpi);

// A control's rectangle at `dpi`. The edges are scaled, not the sizes, so controls that touch
// or line up at 96 dots per inch still do at any density.
PixelRect scaleRect(const PixelRect& rect96, int dpi);

// The filled length of a gauge bar showing `percent` (0-100) over `barLength` pixels.
int gaugeFill(int percent, int barLength);

}  // namespace corvid::win32
