/*
 * Two byte queues under one mutex carry data between the controller end and the server end of the
 * line: each end reads from its own queue and writes into the other's. Each write and each
 * non-blocking read wakes the shared condition variable, so a blocked timed read and a test
 * waiting on empty server polls both check their conditions again.
 */
#include "loopback_line.h"

#include <algorithm>

namespace corvid::testing {

namespace {
// Moves as many bytes as both the queue and the buffer hold from the queue's front: a 4-byte
// buffer over a 10-byte queue takes 4 and leaves 6. Callers hold the line's mutex.
std::size_t take(std::deque<std::uint8_t>& from, std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), from.size());
    std::copy_n(from.begin(), n, buf.begin());
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}
}  // namespace

std::size_t LoopbackLine::End::readAvailable(std::span<std::uint8_t> buf) {
    std::size_t n = 0;
    {
        const std::lock_guard lock(line.mutex);
        n = take(line.inboxOf(serverSide), buf);
        // Only a server-end poll that found nothing is counted.
        if (serverSide && n == 0) {
            ++line.emptyPolls;
        }
    }
    // Needed even when nothing was read, since awaitEmptyServerPolls waits on the count this read
    // may have raised.
    line.changed.notify_all();
    return n;
}

std::size_t LoopbackLine::End::readWithin(std::span<std::uint8_t> buf,
                                          std::chrono::milliseconds timeout) {
    // On the server end, a data wait that has been set replaces whatever timeout the caller asked
    // for.
    if (serverSide && line.serverDataWait) {
        timeout = *line.serverDataWait;
    }
    std::unique_lock lock(line.mutex);
    std::deque<std::uint8_t>& inbox = line.inboxOf(serverSide);
    // If the whole buffer cannot be filled before the timeout, whatever is queued by then is
    // taken, possibly fewer bytes or none.
    line.changed.wait_for(lock, timeout, [&] { return inbox.size() >= buf.size(); });
    return take(inbox, buf);
}

void LoopbackLine::End::write(std::span<const std::uint8_t> data) {
    {
        const std::lock_guard lock(line.mutex);
        std::deque<std::uint8_t>& farInbox = line.inboxOf(!serverSide);
        farInbox.insert(farInbox.end(), data.begin(), data.end());
    }
    line.changed.notify_all();
}

std::uint64_t LoopbackLine::emptyServerPolls() const {
    const std::lock_guard lock(mutex);
    return emptyPolls;
}

void LoopbackLine::awaitEmptyServerPolls(std::uint64_t count) {
    std::unique_lock lock(mutex);
    // The target counts from now, so earlier polls don't count: at 5 with count 3 it waits for 8.
    const std::uint64_t target = emptyPolls + count;
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return emptyPolls >= target; });
}

}  // namespace corvid::testing
