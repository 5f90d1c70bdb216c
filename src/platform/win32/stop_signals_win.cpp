#include <windows.h>

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/stop_signals.h"

namespace corvid {

namespace {
// The console handler runs on a thread of its own; posting the quit is safe from there.
BOOL WINAPI onConsoleEvent(DWORD) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
        return TRUE;
    }
    return FALSE;
}
}  // namespace

struct StopSignals::Impl {};

StopSignals::StopSignals(QCoreApplication&) : impl(std::make_unique<Impl>()) {
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

}  // namespace corvid
