#include "frontend/control_page/event_stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "frontend/control_page/api_replies.h"
#include "frontend/control_page/http_answers.h"
#include "frontend/control_page/line_json.h"
#include "frontend/control_page/page_shared.h"

namespace corvid::control {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A live view: once its head is out, the connection only sends events. The hub holds it by
// name alone; it is served only from here.
class EventStream : public std::enable_shared_from_this<EventStream> {
  public:
    EventStream(tcp::socket socket, std::shared_ptr<Shared> shared, ConnectionSlot slot);

    void start();

    // Queues one event; of each kind only the latest waits, so a slow page holds two
    // messages at most and always ends with the newest state.
    void pushEvent(std::shared_ptr<const std::string> text, bool snapshot);
    void pushLine(std::shared_ptr<const std::string> text);

    void endStream();

  private:
    void joinHub();
    void leaveHub();
    void givePlaceBack();
    void watchForClose();
    void beat();
    void writeNextEvent();
    void close();

    boost::beast::tcp_stream stream;
    std::shared_ptr<Shared> shared;
    ConnectionSlot slot;
    boost::beast::flat_buffer buffer;
    bool holdsPlace = true;
    // Joined: the connection only sends events from now on.
    bool streaming = false;
    bool writingEvent = false;
    std::shared_ptr<const std::string> pendingSnapshot;
    std::shared_ptr<const std::string> pendingActivity;
    std::shared_ptr<const std::string> pendingLine;
    std::shared_ptr<const std::string> pendingBeat;
    boost::asio::steady_timer heartbeat{stream.get_executor()};
};

namespace {

std::shared_ptr<const std::string> eventText(std::string_view name, std::string_view data) {
    std::string text;
    text.reserve(name.size() + data.size() + 16);
    text.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    return std::make_shared<const std::string>(std::move(text));
}

void broadcast(Shared& shared, const std::shared_ptr<const std::string>& text, bool snapshot) {
    for (const auto& stream : shared.hub.streams) {
        stream->pushEvent(text, snapshot);
    }
}

// Sends the lamps, tracks and last packet as the session's thread last stored them, when
// they differ from what went out (or always, after a snapshot that may hold older ones).
void sendActivity(Shared& shared, bool always) {
    EventHub& hub = shared.hub;
    std::array<DriveActivity, kWindowDrives> shown{};
    bool differ = always;
    for (std::size_t drive = 0; drive < shown.size(); ++drive) {
        const std::uint64_t word = hub.feed->activity[drive].load();
        differ = differ || word != hub.sentActivity[drive];
        hub.sentActivity[drive] = word;
        shown[drive] = LiveFeed::unpack(word);
    }
    const std::int64_t packetMs = hub.feed->lastPacketUnixMs.load();
    // The page shows the last packet's time to the second.
    const std::int64_t second = packetMs / 1000;
    differ = differ || second != hub.sentPacketSecond;
    hub.sentPacketSecond = second;
    if (differ && !hub.streams.empty()) {
        broadcast(shared, eventText("activity", activityJson(shown, packetMs)), false);
    }
}

// Asks the session's thread for the whole state, once at a time; a change meanwhile asks
// again when it comes back.
void requestSnapshot(const std::shared_ptr<Shared>& shared) {
    EventHub& hub = shared->hub;
    if (hub.snapshotInFlight) {
        hub.snapshotAgain = true;
        return;
    }
    hub.snapshotInFlight = true;
    std::weak_ptr<SessionSide> side = shared->session;
    std::weak_ptr<Shared> back = shared;
    auto executor = shared->executor;
    shared->dispatch([side, back, executor, feed = hub.feed] {
        const auto owner = side.lock();
        if (!owner || !owner->alive) {
            return;
        }
        const LinkState link = owner->control.link();
        std::string body = drivesReply(owner->control.drives(), owner->control.changeCount(), link,
                                       owner->tools, lineViewOf(owner->control))
                               .body;
        // What the snapshot holds is where later changes start from.
        feed->storeActivity(owner->control);
        feed->lastPacketUnixMs.store(link.lastPacketUnixMs);
        asio::post(executor, [back, body = std::move(body)] {
            const auto shared = back.lock();
            if (!shared || shared->stopping) {
                return;
            }
            shared->hub.snapshotInFlight = false;
            broadcast(*shared, eventText("drives", body), true);
            sendActivity(*shared, true);
            if (shared->hub.snapshotAgain) {
                shared->hub.snapshotAgain = false;
                requestSnapshot(shared);
            }
        });
    });
}

// Asks the session's thread for the line's counters and the maps that changed, once at a
// time and at most once per kLineInterval; a change meanwhile asks again when it comes back.
void requestLine(const std::shared_ptr<Shared>& shared) {
    EventHub& hub = shared->hub;
    if (hub.lineInFlight) {
        hub.lineAgain = true;
        return;
    }
    if (hub.lineWaiting) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - hub.lineSentAt < kLineInterval) {
        hub.lineWaiting = true;
        auto timer = std::make_shared<asio::steady_timer>(shared->executor,
                                                          hub.lineSentAt + kLineInterval);
        timer->async_wait([timer, back = std::weak_ptr<Shared>(shared)](beast::error_code) {
            if (const auto shared = back.lock(); shared && !shared->stopping) {
                shared->hub.lineWaiting = false;
                requestLine(shared);
            }
        });
        return;
    }
    hub.lineInFlight = true;
    hub.lineSentAt = now;
    std::weak_ptr<SessionSide> side = shared->session;
    std::weak_ptr<Shared> back = shared;
    auto executor = shared->executor;
    shared->dispatch([side, back, executor] {
        const auto owner = side.lock();
        if (!owner || !owner->alive) {
            return;
        }
        std::string body = lineEventJson(owner->control, owner->linePushed);
        asio::post(executor, [back, body = std::move(body)] {
            const auto shared = back.lock();
            if (!shared || shared->stopping) {
                return;
            }
            shared->hub.lineInFlight = false;
            const auto text = eventText("line", body);
            for (const auto& stream : shared->hub.streams) {
                stream->pushLine(text);
            }
            if (shared->hub.lineAgain) {
                shared->hub.lineAgain = false;
                requestLine(shared);
            }
        });
    });
}

// On the network's thread, once per batch of changes the session's thread posted.
void passOnChanges(const std::shared_ptr<Shared>& shared) {
    LiveFeed& feed = *shared->hub.feed;
    // Cleared first: a change from now on posts again.
    feed.posted.store(false);
    sendActivity(*shared, false);
    if (feed.drivesStale.exchange(false)) {
        requestSnapshot(shared);
    }
    if (feed.lineStale.exchange(false)) {
        requestLine(shared);
    }
}

}  // namespace

EventStream::EventStream(tcp::socket socket, std::shared_ptr<Shared> shared, ConnectionSlot slot)
    : stream(std::move(socket)),
      shared(std::move(shared)),
      slot(std::move(slot)),
      buffer(kReadBufferBytes) {}

void EventStream::start() {
    auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    response->set(http::field::content_type, "text/event-stream");
    addCommonHeaders(*response);
    // The stream ends when the connection does.
    response->keep_alive(false);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    stream.expires_after(kIdleTimeout);
    http::async_write_header(
        stream, *serializer,
        [self = shared_from_this(), response, serializer](beast::error_code e, std::size_t) {
            if (e) {
                self->givePlaceBack();
                return self->close();
            }
            self->joinHub();
        });
}

void EventStream::pushEvent(std::shared_ptr<const std::string> text, bool snapshot) {
    (snapshot ? pendingSnapshot : pendingActivity) = std::move(text);
    writeNextEvent();
}

// A "line" event still waiting when the next comes is dropped for it; the maps it alone
// carried come again with the whole state, which this asks for.
void EventStream::pushLine(std::shared_ptr<const std::string> text) {
    const bool overrun = pendingLine != nullptr;
    pendingLine = std::move(text);
    writeNextEvent();
    if (overrun) {
        requestSnapshot(shared);
    }
}

void EventStream::endStream() {
    heartbeat.cancel();
    close();
}

void EventStream::joinHub() {
    streaming = true;
    stream.expires_never();
    auto& hub = shared->hub;
    hub.streams.push_back(shared_from_this());
    hub.feed->watchers.store(hub.streams.size());
    watchForClose();
    beat();
    requestSnapshot(shared);
}

void EventStream::leaveHub() {
    if (!streaming) {
        return;
    }
    streaming = false;
    auto& hub = shared->hub;
    std::erase(hub.streams, shared_from_this());
    hub.feed->watchers.store(hub.streams.size());
    givePlaceBack();
    endStream();
}

void EventStream::givePlaceBack() {
    if (holdsPlace) {
        holdsPlace = false;
        --shared->hub.places;
    }
}

// The client says nothing more on a live view; a read ends only when it goes.
void EventStream::watchForClose() {
    // What it sends is dropped, never kept.
    buffer.consume(buffer.size());
    stream.socket().async_read_some(buffer.prepare(kReadBufferBytes),
                                    [self = shared_from_this()](beast::error_code e, std::size_t) {
                                        if (e) {
                                            return self->leaveHub();
                                        }
                                        self->watchForClose();
                                    });
}

void EventStream::beat() {
    heartbeat.expires_after(kHeartbeat);
    heartbeat.async_wait([self = shared_from_this()](beast::error_code e) {
        if (e || !self->streaming) {
            return;
        }
        // A write stuck for a whole beat means a peer that takes nothing: let it go.
        if (self->writingEvent) {
            return self->leaveHub();
        }
        static const auto kComment = std::make_shared<const std::string>(": still here\n\n");
        self->pendingBeat = kComment;
        self->writeNextEvent();
        self->beat();
    });
}

void EventStream::writeNextEvent() {
    if (!streaming || writingEvent) {
        return;
    }
    std::shared_ptr<const std::string> next;
    for (auto* waiting : {&pendingSnapshot, &pendingActivity, &pendingLine, &pendingBeat}) {
        if (*waiting) {
            next = std::move(*waiting);
            waiting->reset();
            break;
        }
    }
    if (!next) {
        return;
    }
    writingEvent = true;
    asio::async_write(stream.socket(), asio::buffer(*next),
                      [self = shared_from_this(), next](beast::error_code e, std::size_t) {
                          self->writingEvent = false;
                          if (e) {
                              return self->leaveHub();
                          }
                          self->writeNextEvent();
                      });
}

void EventStream::close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

bool takeViewPlace(EventHub& hub) {
    if (hub.places >= kMaxEventStreams) {
        return false;
    }
    ++hub.places;
    return true;
}

void serveEvents(tcp::socket socket, std::shared_ptr<Shared> shared, ConnectionSlot slot) {
    std::make_shared<EventStream>(std::move(socket), std::move(shared), std::move(slot))->start();
}

void watchForViews(DriveControl& control, const std::shared_ptr<Shared>& shared) {
    control.watchChanges([feed = shared->hub.feed, &control, weak = std::weak_ptr<Shared>(shared),
                          executor = shared->executor](SessionChange change) {
        if (feed->watchers.load() == 0) {
            return;
        }
        switch (change) {
            case SessionChange::Activity:
                feed->storeActivity(control);
                break;
            case SessionChange::Packet:
                feed->lastPacketUnixMs.store(
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
                break;
            case SessionChange::Drives:
            case SessionChange::Port:
                feed->drivesStale.store(true);
                break;
            case SessionChange::Line:
                feed->lineStale.store(true);
                break;
        }
        if (!feed->posted.exchange(true)) {
            asio::post(executor, [weak] {
                if (const auto shared = weak.lock(); shared && !shared->stopping) {
                    passOnChanges(shared);
                }
            });
        }
    });
}

void endViews(Shared& shared) {
    // The streams and the hub hold each other.
    for (const auto& stream : shared.hub.streams) {
        stream->endStream();
    }
    shared.hub.streams.clear();
}

}  // namespace corvid::control
