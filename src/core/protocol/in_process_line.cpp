/*
 * Joins the two ends through two byte queues, one for each direction. One mutex guards both queues
 * and one condition variable wakes waiting readers. Writes append under the lock and then notify;
 * reads go through `take`, which can wait for a request to fill. Bytes the controller sends reach
 * the server queue only while the server end is open.
 */
#include "core/protocol/in_process_line.h"

#include <algorithm>

namespace corvid {

std::size_t InProcessLine::take(std::deque<std::uint8_t>& from, std::span<std::uint8_t> buf,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // A positive timeout waits until the queue holds the whole request or the time runs out.
    // Either way, whatever is there, up to buf.size(), is taken, so a read that times out can
    // return fewer bytes or none.
    if (timeout.count() > 0) {
        changed.wait_for(lock, timeout, [&] { return from.size() >= buf.size(); });
    }
    const std::size_t n = std::min(buf.size(), from.size());
    std::copy_n(from.begin(), n, buf.begin());
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

std::size_t InProcessLine::ControllerEnd::readAvailable(std::span<std::uint8_t> buf) {
    return line.take(line.toController, buf, std::chrono::milliseconds(0));
}

std::size_t InProcessLine::ControllerEnd::readWithin(std::span<std::uint8_t> buf,
                                                     std::chrono::milliseconds timeout) {
    return line.take(line.toController, buf, timeout);
}

void InProcessLine::ControllerEnd::write(std::span<const std::uint8_t> data) {
    bool heard = false;
    {
        const std::lock_guard lock(line.mutex);
        heard = line.serverOpen;
        if (heard) {
            line.toServer.insert(line.toServer.end(), data.begin(), data.end());
        }
    }
    // The notify and the arrival handler both run after the lock is released, so the handler can
    // read from the server end without blocking on the same mutex.
    line.changed.notify_all();
    if (heard && line.arrived) {
        line.arrived();
    }
}

PortOpenResult InProcessLine::ServerEnd::open(const std::string&, std::int32_t) {
    const std::lock_guard lock(line.mutex);
    line.serverOpen = true;
    return {};
}

void InProcessLine::ServerEnd::close() {
    const std::lock_guard lock(line.mutex);
    line.serverOpen = false;
    // Bytes the controller sent that the server has not read are dropped on close; bytes waiting
    // for the controller stay queued.
    line.toServer.clear();
}

bool InProcessLine::ServerEnd::isOpen() const {
    const std::lock_guard lock(line.mutex);
    return line.serverOpen;
}

std::size_t InProcessLine::ServerEnd::readAvailable(std::span<std::uint8_t> buf) {
    return line.take(line.toServer, buf, std::chrono::milliseconds(0));
}

std::size_t InProcessLine::ServerEnd::readWithin(std::span<std::uint8_t> buf,
                                                 std::chrono::milliseconds timeout) {
    return line.take(line.toServer, buf, timeout);
}

void InProcessLine::ServerEnd::write(std::span<const std::uint8_t> data) {
    {
        const std::lock_guard lock(line.mutex);
        if (!line.serverOpen) {
            return;
        }
        line.toController.insert(line.toController.end(), data.begin(), data.end());
    }
    line.changed.notify_all();
}

}  // namespace corvid
