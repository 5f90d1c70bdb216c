/*
 * Stops the text cursor blinking in the watched fields once they have been left alone for the calm
 * interval, by setting the application-wide flash time to 0. A focus, key, click or input-method
 * event restores the saved flash time and restarts the single-shot timer; losing focus stops the
 * timer.
 */
#include "frontend/qt_window/cursor_blink.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>
#include <QWidget>

namespace corvid {

CursorBlinkLimit::CursorBlinkLimit(std::initializer_list<QWidget*> fields,
                                   std::chrono::milliseconds calm)
    : flashTime_ms(QGuiApplication::styleHints()->cursorFlashTime()) {
    calmTimer.setSingleShot(true);
    calmTimer.setInterval(calm);
    connect(&calmTimer, &QTimer::timeout, this, [this] { holdStill(); });
    for (QWidget* field : fields) {
        field->installEventFilter(this);
    }
}

CursorBlinkLimit::~CursorBlinkLimit() {
    // The application's own setting comes back for whatever outlives the window.
    QGuiApplication::styleHints()->setCursorFlashTime(flashTime_ms);
}

bool CursorBlinkLimit::blinking() const {
    return QGuiApplication::styleHints()->cursorFlashTime() != 0;
}

bool CursorBlinkLimit::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::InputMethod:
            wakeUp();
            break;
        case QEvent::FocusOut:
            calmTimer.stop();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void CursorBlinkLimit::wakeUp() {
    // Compared first so that the shared setting is written only after a hold has changed it.
    if (QGuiApplication::styleHints()->cursorFlashTime() != flashTime_ms) {
        QGuiApplication::styleHints()->setCursorFlashTime(flashTime_ms);
    }
    calmTimer.start();
}

void CursorBlinkLimit::holdStill() {
    // 0 shows the cursor without blinking.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}

}  // namespace corvid
