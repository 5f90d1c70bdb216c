#include "frontend/qt_window/app_icon.h"

#include <QPainter>
#include <QPixmap>

namespace corvid {

namespace {

// Drawn on a 32-unit grid and scaled, so both sizes show the same picture.
QPixmap drawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 32.0, size / 32.0);

    // The disk: a dark body with a cut corner.
    const QPolygonF body({{2, 2}, {27, 2}, {30, 5}, {30, 30}, {2, 30}});
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(QColor(0, 0, 128));
    painter.drawPolygon(body);
    // The metal shutter and its window.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(192, 192, 192));
    painter.drawRect(QRectF(8, 2, 15, 10));
    painter.setBrush(QColor(0, 0, 128));
    painter.drawRect(QRectF(17, 4, 4, 6));
    // The label.
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(6, 16, 20, 12));
    // The lamp, lit.
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(QColor(255, 0, 0));
    painter.drawEllipse(QRectF(9, 18, 8, 8));
    painter.setBrush(QColor(0, 255, 0));
    painter.drawEllipse(QRectF(17, 18, 6, 6));
    return pixmap;
}

}  // namespace

QIcon appIcon() {
    QIcon icon;
    icon.addPixmap(drawIcon(16));
    icon.addPixmap(drawIcon(32));
    return icon;
}

}  // namespace corvid
