/*
 * Refills the port list through the stored callback just before each drop-down opens.
 */
#include "frontend/qt_window/port_combo_box.h"

namespace corvid {

void PortComboBox::showPopup() {
    if (refillList) {
        refillList();
    }
    QComboBox::showPopup();
}

}  // namespace corvid
