/*
 * Builds the main window's layout table once, on first use, and answers questions about it: the
 * font for a role, the order to create controls in, the entry of a role and drive, and lengths
 * scaled from 96 dots per inch. buildTable fills a fixed array in a set order: six header
 * controls, twelve for each of the four drive panels, then two footer captions, which makes the 56
 * of kControlCount. table() keeps that array in a function-local static, so every caller reads the
 * same entries, and the indices that creationOrder and findControl return are positions in it.
 */
#include "frontend/win32/window_layout.h"

#include <algorithm>
#include <cstdint>

namespace corvid::win32 {

namespace {

// One drive panel's controls differ from drive to drive only in name and position: the
// panels are not exact copies, so every position is listed as laid out.
struct PanelPlaces {
    // The names are listed in the same order as the string fields of each kPanels entry.
    std::string_view bevel, title, trackCaption, number, gauge, path, load, unload, enableCaption,
        enableLamp, headCaption, headLamp;
    std::string_view titleText;
    // These are only tops. Each control's left edge, width and height, except the number field's
    // height, are shared by all drives and are written in buildTable.
    int bevelTop, titleTop, trackTop, numberTop, numberHeight, gaugeTop, pathTop, buttonTop,
        lampTop;
};

// Entry k is drive k. Drive 0's tops and number height (25 against 24) do not follow the same
// steps as the other drives.
constexpr std::array<PanelPlaces, 4> kPanels{{
    {"Bevel4",     "Label2",     "trackLabel0",
     "txtTrack0",  "trkGraph0",  "txtFile0",
     "btnLoad0",   "btnUnload0", "Label15",
     "ledEnable0", "Label16",    "ledHead0",
     "Disk 0",     48,           56,
     60,           56,           25,
     62,           80,           108,
     112},
    {"Bevel1",   "Label3",     "trackLabel1", "txtTrack1",  "trkGraph1", "txtFile1",
     "btnLoad1", "btnUnload1", "Label4",      "ledEnable1", "Label5",    "ledHead1",
     "Disk 1",   164,          172,           176,          172,         24,
     176,        196,          224,           228},
    {"Bevel2",   "Label10",    "trackLabel2", "txtTrack2",  "trkGraph2", "txtFile2",
     "btnLoad2", "btnUnload2", "Label7",      "ledEnable2", "Label8",    "ledHead2",
     "Disk 2",   280,          288,           292,          288,         24,
     294,        314,          340,           344},
    {"Bevel3",   "Label14",    "trackLabel3", "txtTrack3",  "trkGraph3", "txtFile3",
     "btnLoad3", "btnUnload3", "Label11",     "ledEnable3", "Label12",   "ledHead3",
     "Disk 3",   396,          408,           412,          408,         24,
     414,        432,          460,           464},
}};

// The layout's Tab order numbers of the drive fields; the buttons run 2 to 9.
constexpr std::array<int, 4> kPathTabOrder{10, 11, 13, 15};
// Entry k is drive k. The path and number fields interleave as path0 10, path1 11, number1 12,
// path2 13, number2 14, path3 15, number3 16, and drive 0's number comes last at 17.
constexpr std::array<int, 4> kNumberTabOrder{17, 12, 14, 16};

using Table = std::array<ControlPlace, kControlCount>;

// Each add call must take exactly the next slot: the header's six, then per drive the twelve of
// the loop, then the footer's two.
Table buildTable() {
    Table table{};
    std::size_t at = 0;
    const auto add = [&](const ControlPlace& place) { table[at++] = place; };
    using K = ControlKind;
    using R = ControlRole;

    // Fields left out of an entry take ControlPlace's defaults: Small font, no Tab order, no Tab
    // stop, enabled, left-aligned.
    add({"Label1", K::Label, R::Caption, kNoDrive, {16, 16, 46, 13}, "COM Port"});
    add({"ComPorts",
         K::ComboBox,
         R::ComPorts,
         kNoDrive,
         {68, 12, 65, 21},
         "",
         FontRole::Small,
         0,
         true});
    add({"Label19", K::Label, R::Caption, kNoDrive, {196, 16, 51, 13}, "Baud Rate"});
    add({"baudRates",
         K::ComboBox,
         R::BaudRates,
         kNoDrive,
         {253, 12, 65, 21},
         "",
         FontRole::Small,
         1,
         true});
    add({"Label6", K::Label, R::Caption, kNoDrive, {397, 16, 49, 13}, "Serial Rcv"});
    // This lamp and the head lamps are marked disabled, while the enable lamps keep the default of
    // enabled.
    add({"ledSerialRcv",
         K::Lamp,
         R::SerialRcvLamp,
         kNoDrive,
         {452, 14, 21, 17},
         "",
         FontRole::Small,
         kNoTabOrder,
         false,
         false});

    // A panel's entries begin at 6 + 12k, so drive 2's Load button, the seventh entry of its
    // panel, is entry 36.
    for (int k = 0; k < 4; ++k) {
        const PanelPlaces& p = kPanels[static_cast<std::size_t>(k)];
        add({p.bevel, K::Bevel, R::PanelFrame, k, {12, p.bevelTop, 477, 105}, ""});
        add({p.title,
             K::Label,
             R::Title,
             k,
             {28, p.titleTop, 57, 22},
             p.titleText,
             FontRole::Title});
        add({p.trackCaption,
             K::Label,
             R::TrackCaption,
             k,
             {128, p.trackTop, 35, 16},
             "Track",
             FontRole::Medium});
        add({p.number,
             K::NumberField,
             R::TrackNumber,
             k,
             {168, p.numberTop, 37, p.numberHeight},
             "",
             FontRole::Number,
             kNumberTabOrder[static_cast<std::size_t>(k)]});
        add({p.gauge, K::Gauge, R::TrackGauge, k, {208, p.gaugeTop, 261, 12}, ""});
        add({p.path,
             K::PathField,
             R::ImagePath,
             k,
             {28, p.pathTop, 441, 21},
             "",
             FontRole::Small,
             kPathTabOrder[static_cast<std::size_t>(k)]});
        // Load buttons get Tab orders 2, 4, 6 and 8, and Unload buttons 3, 5, 7 and 9, so each
        // drive's pair is adjacent. Load starts enabled and Unload disabled.
        add({p.load,
             K::Button,
             R::Load,
             k,
             {32, p.buttonTop, 45, 25},
             "Load",
             FontRole::Small,
             2 + 2 * k,
             true,
             true});
        add({p.unload,
             K::Button,
             R::Unload,
             k,
             {84, p.buttonTop, 45, 25},
             "Unload",
             FontRole::Small,
             3 + 2 * k,
             true,
             false});
        add({p.enableCaption,
             K::Label,
             R::Caption,
             k,
             {160, p.lampTop, 73, 16},
             "Disk Enable",
             FontRole::Medium});
        add({p.enableLamp, K::Lamp, R::EnableLamp, k, {236, p.lampTop, 21, 17}, ""});
        add({p.headCaption,
             K::Label,
             R::Caption,
             k,
             {288, p.lampTop, 68, 16},
             "Head Load",
             FontRole::Medium});
        add({p.headLamp,
             K::Lamp,
             R::HeadLamp,
             k,
             {360, p.lampTop, 21, 17},
             "",
             FontRole::Small,
             kNoTabOrder,
             false,
             false});
    }

    add({"Label20",
         K::Label,
         R::Caption,
         kNoDrive,
         {16, 512, 142, 13},
         "Corvid Serial Drive Server v1.5"});
    // This is the only right-aligned entry.
    add({"Label18",
         K::Label,
         R::Caption,
         kNoDrive,
         {408, 512, 78, 13},
         "by Tarnwell",
         FontRole::Small,
         kNoTabOrder,
         false,
         true,
         true});
    return table;
}

// A function-local static is built once, even with callers on several threads, and lives until the
// program exits.
const Table& table() {
    static const Table built = buildTable();
    return built;
}

}  // namespace

// Heights are character heights in pixels at 96 dots per inch. Scale them like any other length.
FontChoice fontFor(FontRole role) {
    switch (role) {
        case FontRole::Small:
            return {L"MS Sans Serif", 11, false};
        case FontRole::Medium:
            return {L"MS Sans Serif", 13, false};
        case FontRole::Title:
            return {L"Arial", 19, true};
        case FontRole::Number:
            return {L"MS Sans Serif", 13, true};
    }
    // This is reached only for a value outside the four roles, which is given the Small font.
    return {L"MS Sans Serif", 11, false};
}

std::span<const ControlPlace, kControlCount> windowLayout() {
    return table();
}

std::array<int, kControlCount> creationOrder() {
    std::array<int, kControlCount> order{};
    for (int i = 0; i < kControlCount; ++i) {
        order[static_cast<std::size_t>(i)] = i;
    }
    const Table& t = table();
    // Controls with a Tab order number first, by that number; the rest keep table order.
    std::stable_sort(order.begin(), order.end(), [&t](int a, int b) {
        const int ta = t[static_cast<std::size_t>(a)].tabOrder;
        const int tb = t[static_cast<std::size_t>(b)].tabOrder;
        // An entry with a Tab order sorts before one without. Two entries without a Tab order
        // compare false both ways, because -1 < -1 is false, so the stable sort keeps them in
        // table order. The numbered ones come first: ComPorts (0), baudRates (1), then the
        // buttons.
        if ((ta == kNoTabOrder) != (tb == kNoTabOrder)) {
            return tb == kNoTabOrder;
        }
        return ta < tb;
    });
    return order;
}

// This is a linear search that returns the first match. Caption has many entries, so
// findControl(Caption) gives entry 0.
int findControl(ControlRole role, int drive) {
    const Table& t = table();
    for (int i = 0; i < kControlCount; ++i) {
        const ControlPlace& place = t[static_cast<std::size_t>(i)];
        if (place.role == role && place.drive == drive) {
            return i;
        }
    }
    return -1;
}

// The product is taken in 64 bits so it cannot overflow int. For 21 at 144: (3024 + 48) / 96 = 32,
// so 31.5 rounds up. For -21 the same steps give -32.
int scaleToDpi(int length96, int dpi) {
    const std::int64_t product = static_cast<std::int64_t>(length96) * dpi;
    const std::int64_t half = kBaseDpi / 2;
    const std::int64_t rounded =
        product >= 0 ? (product + half) / kBaseDpi : -((-product + half) / kBaseDpi);
    return static_cast<int>(rounded);
}

// Here the right edge at 120 dpi is (12 + 477) * 120 → 611, and the left edge is 12 * 120 → 15.
PixelRect scaleRect(const PixelRect& rect96, int dpi) {
    const int left = scaleToDpi(rect96.left, dpi);
    const int top = scaleToDpi(rect96.top, dpi);
    const int right = scaleToDpi(rect96.left + rect96.width, dpi);
    const int bottom = scaleToDpi(rect96.top + rect96.height, dpi);
    return {left, top, right - left, bottom - top};
}

// The fill is truncated. 50 percent of a 261-pixel bar is 13050 / 100 = 130.
int gaugeFill(int percent, int barLength) {
    const int held = std::clamp(percent, 0, 100);
    return held * barLength / 100;
}

}  // namespace corvid::win32
