/*
 * Watches the stop-signal pipe and quits the application once draining it shows that a signal
 * came.
 */
#include "platform/qt/qt_stop_signals.h"

#include <QCoreApplication>

namespace corvid {

QuitOnStopSignals::QuitOnStopSignals(QCoreApplication& app) {
    if (caught.descriptor() < 0) {
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(caught.descriptor(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [this, &app] {
        if (caught.takeStop()) {
            app.quit();
        }
    });
}

}  // namespace corvid
