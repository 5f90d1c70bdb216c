#include "paced_relay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "line_pacer.h"
#include "usb_adapter.h"

namespace corvid {

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// Beyond this much unsent, the relay stops reading from the sender, as a full line would.
constexpr std::size_t kMaxQueued = 1 << 20;
constexpr Nanos kStopCheck = std::chrono::milliseconds(50);

Nanos now() {
    return std::chrono::duration_cast<Nanos>(Clock::now().time_since_epoch());
}

// Where a direction meets the adapter on the server's side, if there is one.
enum class AdapterSide : std::uint8_t {
    None,
    // Towards the server: the adapter's chip gathers what the line brings.
    Gathers,
    // From the server: the bus takes what is written at its next frame.
    Frames,
};

// One direction of the cable.
class Direction {
  public:
    Direction(int from, int to, const RelayOptions& options, AdapterSide side)
        : from(from),
          to(to),
          pacer(options.baudRate),
          options(options),
          side(options.paced && options.adapterLatency ? side : AdapterSide::None),
          adapter(options.adapterLatency.value_or(std::chrono::milliseconds(1))) {}

    int source() const { return from; }
    int sink() const { return to; }
    bool full() const { return queued() >= kMaxQueued; }
    bool blocked() const { return sinkBlocked; }

    // Reads what the sender has written; false when the sender's end failed.
    bool pull(std::string& problem) {
        std::array<std::uint8_t, 65536> buf{};
        while (!full()) {
            const ssize_t n = ::read(from, buf.data(), buf.size());
            if (n > 0) {
                queue.insert(queue.end(), buf.begin(), buf.begin() + n);
                if (side == AdapterSide::Frames) {
                    framed.push_back({static_cast<std::size_t>(n), UsbAdapter::nextFrame(now())});
                } else {
                    pacer.enqueue(static_cast<std::size_t>(n), now());
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return true;
            }
            problem = n == 0 ? "an end closed" : std::string("read: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Hands on what has crossed the line; false when the receiver's end failed.
    bool push(std::string& problem) {
        const Nanos at = now();
        if (side == AdapterSide::Frames) {
            startFramed(at);
        }
        if (side == AdapterSide::Gathers) {
            gatherFromLine(pacer, adapter, at);
        }
        const std::size_t ready = side == AdapterSide::Gathers ? adapter.delivered(at)
                                  : options.paced              ? pacer.arrived(at)
                                                               : queued();
        std::size_t done = 0;
        sinkBlocked = false;
        while (done < ready) {
            const ssize_t n = ::write(to, queue.data() + head + done, ready - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                sinkBlocked = true;
                break;
            } else {
                problem = std::string("write: ") + std::strerror(errno);
                return false;
            }
        }
        if (side == AdapterSide::Gathers) {
            adapter.take(done, at);
        } else if (options.paced) {
            pacer.take(done);
        }
        head += done;
        if (head == queue.size()) {
            queue.clear();
            head = 0;
        } else if (head > queue.size() / 2) {
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        return true;
    }

    // When bytes on the line next become ready to hand on; nothing when none are on the line.
    std::optional<Nanos> nextArrival() const {
        if (!options.paced || sinkBlocked) {
            return std::nullopt;
        }
        std::optional<Nanos> due;
        const auto earliest = [&due](Nanos at) { due = due ? std::min(*due, at) : at; };
        if (!framed.empty()) {
            earliest(framed.front().at);
        }
        if (side == AdapterSide::Gathers) {
            if (const std::optional<Nanos> delivery = adapter.nextDelivery()) {
                earliest(*delivery);
            }
        }
        const std::size_t waiting = pacer.waiting();
        if (waiting == 0) {
            return due;
        }
        // A whole chunk (for the adapter: the rest of its packet), or the end of the burst; in
        // the past (so at once) when bytes came in since the last hand-over and are all there.
        const std::size_t chunk = side == AdapterSide::Gathers
                                      ? adapter.room()
                                      : std::max<std::size_t>(options.chunkBytes, 1);
        earliest(pacer.arrivalOf(std::min(chunk, waiting)));
        return due;
    }

  private:
    std::size_t queued() const { return queue.size() - head; }

    // What the bus has carried to the adapter by `at` goes out on the line from its frame on.
    void startFramed(Nanos at) {
        while (!framed.empty() && framed.front().at <= at) {
            pacer.enqueue(framed.front().bytes, framed.front().at);
            framed.pop_front();
        }
    }

    int from = -1;
    int to = -1;
    LinePacer pacer;
    const RelayOptions& options;
    AdapterSide side = AdapterSide::None;
    UsbAdapter adapter;
    // Written by the server, waiting for the bus's next frame.
    struct Framed {
        std::size_t bytes = 0;
        Nanos at{0};
    };
    std::deque<Framed> framed;
    std::vector<std::uint8_t> queue;
    std::size_t head = 0;
    bool sinkBlocked = false;
};

}  // namespace

std::string runRelay(int a, int b, const RelayOptions& options, const std::atomic<bool>& stop) {
    std::array<Direction, 2> directions{Direction(a, b, options, AdapterSide::Gathers),
                                        Direction(b, a, options, AdapterSide::Frames)};
    std::string problem;
    while (!stop.load()) {
        for (Direction& d : directions) {
            if (!d.push(problem)) {
                return problem;
            }
        }
        const Nanos at = now();
        Nanos timeout = kStopCheck;
        for (const Direction& d : directions) {
            if (const std::optional<Nanos> due = d.nextArrival()) {
                timeout = std::clamp(*due - at, Nanos(0), timeout);
            }
        }
        // fds[i] is both directions[i]'s source and directions[1 - i]'s sink.
        std::array<pollfd, 2> fds{};
        for (std::size_t i = 0; i < 2; ++i) {
            fds[i].fd = directions[i].source();
            fds[i].events = static_cast<short>((directions[i].full() ? 0 : POLLIN) |
                                               (directions[1 - i].blocked() ? POLLOUT : 0));
        }
        const timespec wait{static_cast<time_t>(timeout.count() / 1'000'000'000),
                            static_cast<long>(timeout.count() % 1'000'000'000)};
        const int n = ::ppoll(fds.data(), fds.size(), &wait, nullptr);
        if (n < 0 && errno != EINTR) {
            return std::string("poll: ") + std::strerror(errno);
        }
        for (std::size_t i = 0; n > 0 && i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                !directions[i].pull(problem)) {
                return problem;
            }
        }
    }
    return {};
}

}  // namespace corvid
