#include "main/lamp_widget.h"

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
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is drawn on the pixel centres, so the circle keeps within the box.
    const qreal diameter = height() - 1;
    const qreal left = (width() - height()) / 2.0 + 0.5;
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(left, 0.5, diameter, diameter));
}

}  // namespace corvid
