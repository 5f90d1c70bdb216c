/*
 * Keeps one whole percent and paints a white ground with a green bar from the left in proportion
 * to it; setPercent only schedules the repaint that paintEvent draws.
 */
#include "frontend/qt_window/gauge_widget.h"

#include <QPainter>

#include <algorithm>

namespace corvid {

GaugeWidget::GaugeWidget(QWidget* parent) : QWidget(parent) {
    // Each paint fills the whole rectangle, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void GaugeWidget::setPercent(int percent) {
    // Clamping comes first, so 150 and then 100 both store 100, and the second call repaints
    // nothing.
    percent = std::clamp(percent, 0, 100);
    if (percent != shownPercent) {
        shownPercent = percent;
        update();
    }
}

void GaugeWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // Integer arithmetic: a 200-pixel bar at 37 percent fills 200 * 37 / 100 = 74 pixels.
    const int filled = width() * shownPercent / 100;
    if (filled > 0) {
        painter.fillRect(QRect(0, 0, filled, height()), QColor(0, 255, 0));
    }
}

}  // namespace corvid
