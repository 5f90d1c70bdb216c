#pragma once

#include <QIcon>

namespace corvid {

// The window icon, drawn at 16 and 32 pixels: a floppy disk with a lit drive lamp.
QIcon appIcon();

}  // namespace corvid
