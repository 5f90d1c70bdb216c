#include "platform/qt/qt_dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace corvid {

SessionDispatch qtSessionDispatch() {
    // The session runs on the application's thread; a queued call on the application object
    // runs there, from its event loop.
    QPointer<QCoreApplication> target = QCoreApplication::instance();
    return [target](std::function<void()> work) {
        if (target) {
            QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
        }
    };
}

}  // namespace corvid
