#include "platform/qt/qt_line.h"

namespace corvid {

namespace {

// A notifier may be the one whose signal is running: it goes once the event loop is back.
void retire(std::unique_ptr<QSocketNotifier>& watch) {
    if (watch) {
        watch->setEnabled(false);
        watch.release()->deleteLater();
    }
}

}  // namespace

QtLine::QtLine() {
    network.setSocketsChanged([this] { watchSockets(); });
}

QtLine::~QtLine() {
    network.setSocketsChanged({});
    network.close();
    retire(listenerWatch);
    retire(connectionWatch);
}

void QtLine::setArrivalHandler(std::function<void()> handler) {
    arrival = handler;
    serial.setArrivalHandler(std::move(handler));
}

void QtLine::watchSockets() {
    retire(listenerWatch);
    retire(connectionWatch);
    const auto watch = [this](const NetSocket& socket, std::unique_ptr<QSocketNotifier>& into) {
        if (!socket.valid()) {
            return;
        }
        into = std::make_unique<QSocketNotifier>(static_cast<qintptr>(socket.native()),
                                                 QSocketNotifier::Read);
        QObject::connect(into.get(), &QSocketNotifier::activated, &context,
                         [this] { socketReadable(); });
    };
    watch(network.listener(), listenerWatch);
    watch(network.connection(), connectionWatch);
}

void QtLine::socketReadable() {
    // Taken now, as a serial driver would, a bounded part each time: the watch is
    // level-triggered and fires again while bytes are left in the socket. It stays on with the
    // input queue full, so a close behind a flood is seen at once.
    if (network.pump()) {
        announce();
    }
}

void QtLine::announce() {
    if (!arrival || arrivalQueued) {
        return;
    }
    arrivalQueued = true;
    QMetaObject::invokeMethod(
        &context,
        [this] {
            arrivalQueued = false;
            if (arrival) {
                arrival();
            }
        },
        Qt::QueuedConnection);
}

}  // namespace corvid
