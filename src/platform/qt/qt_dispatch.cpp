#include "platform/qt/qt_dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <mutex>

namespace corvid {

namespace {

// Taken around each hand-over and by the work before it runs. Qt's event queue is locked
// inside Qt, where ThreadSanitizer cannot see it; under this lock everything the posting thread
// did before posting is seen to come before the work, by the tools as by the language.
std::mutex& handOverLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

SessionDispatch qtSessionDispatch() {
    // The session runs on the application's thread; a queued call on the application object
    // runs there, from its event loop.
    QPointer<QCoreApplication> target = QCoreApplication::instance();
    return [target](std::function<void()> work) {
        if (target) {
            const std::lock_guard posting(handOverLock());
            QMetaObject::invokeMethod(
                target,
                [work = std::move(work)] {
                    { const std::lock_guard taken(handOverLock()); }
                    work();
                },
                Qt::QueuedConnection);
        }
    };
}

}  // namespace corvid
