#include "frontend/qt_window/lamp_widget.h"

#include <QPainter>

namespace corvid {

LampWidget::LampWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void LampWidget::setColour(const QColor& colour) {
    if (colour == fill) {
        return;
    }
    fill = colour;
    update();
}

void LampWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Not smoothed: the outline stays one crisp black pixel, as on the classic control.
    const int diameter = height();
    const int left = (width() - diameter) / 2;
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(fill);
    painter.drawEllipse(QRect(left, 0, diameter - 1, diameter - 1));
}

}  // namespace corvid
