#include "frontend/control_page/control_page.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <ostream>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "frontend/control_page/api_replies.h"
#include "frontend/control_page/body_file.h"
#include "frontend/control_page/control_rules.h"
#include "frontend/control_page/image_folder.h"
#include "frontend/control_page/page_html.h"
#include "frontend/control_page/request_head.h"
#include "platform/host_addresses.h"

namespace corvid {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace control;

namespace {

// At most this many connections are served at once; more wait in the listen queue, never
// refused, until one closes.
constexpr std::size_t kMaxConnections = 64;
// A connection that sends or takes nothing for this long is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// What a connection may hold of a request's bytes at once; bodies go on to a file or are
// bounded by the JSON limit.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// How long a refused request's remaining bytes are read and dropped before closing.
constexpr auto kDrainTime = std::chrono::seconds(2);

// Open live views (event streams) at most: each holds a connection for as long as its page
// is open, so a few tabs may, but the rest of the connections are always the API's.
constexpr std::size_t kMaxEventStreams = 8;
static_assert(kMaxEventStreams < kMaxConnections);
// A live view with nothing to say still says so this often, so a vanished peer is noticed
// and nothing between closes the quiet connection.
constexpr auto kHeartbeat = std::chrono::seconds(15);

using FileBody = http::basic_file_body<BodyFile>;

// What the session's thread tells the network's about changes, without waiting on it: the
// lamps and tracks as last seen, the last packet's time, and flags.
struct LiveFeed {
    static std::uint64_t pack(const DriveActivity& shown) {
        return (shown.diskEnable ? 1u : 0u) | (shown.headLoad ? 2u : 0u) |
               (shown.blockCaption ? 4u : 0u) |
               (static_cast<std::uint64_t>(static_cast<std::uint32_t>(shown.track)) << 32);
    }
    static DriveActivity unpack(std::uint64_t word) {
        return DriveActivity{(word & 1u) != 0, (word & 2u) != 0, (word & 4u) != 0,
                             static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32))};
    }

    // Called on the session's thread; returns without waiting.
    void storeActivity(const DriveControl& control) {
        for (std::int32_t drive = 0; drive < kWindowDrives; ++drive) {
            activity[static_cast<std::size_t>(drive)].store(pack(control.activity(drive)));
        }
    }

    // Open event streams; with none, changes cost the session nothing.
    std::atomic<std::size_t> watchers{0};
    std::array<std::atomic<std::uint64_t>, kWindowDrives> activity{};
    std::atomic<std::int64_t> lastPacketUnixMs{0};
    // A change is waiting for the network's thread to pass it on.
    std::atomic<bool> posted{false};
    // Something only a snapshot of the drives shows has changed.
    std::atomic<bool> drivesStale{false};
};

// What the session's thread owns: the drives, reached only from work dispatched there.
struct SessionSide {
    DriveControl& control;
    ImageTools tools;
    // Where every action of the page is said, written from the session's thread alone.
    std::ostream* log = nullptr;
    // Cleared by the page's destructor, on the session's thread, so work dispatched before
    // it and run after it does nothing.
    bool alive = true;
};

class Connection;

// The live views on the network's thread: passes each change on to every open stream.
struct EventHub {
    std::shared_ptr<LiveFeed> feed = std::make_shared<LiveFeed>();
    std::vector<std::shared_ptr<Connection>> streams;
    // Places taken by live views: counted when a view is let in, before its head is sent, so
    // that views let in together never pass the limit.
    std::size_t places = 0;
    std::array<std::uint64_t, kWindowDrives> sentActivity{};
    std::int64_t sentPacketSecond = -1;
    bool snapshotInFlight = false;
    bool snapshotAgain = false;
};

// What every connection shares, on the network's thread.
struct Shared {
    EventHub hub;
    std::optional<ImageFolder> folder;
    ImageTools tools;
    std::string token;
    SessionDispatch dispatch;
    std::shared_ptr<SessionSide> session;
    // The network's thread, for work the session's thread hands back.
    asio::any_io_executor executor;
    // Set once the network's thread has stopped, as the page goes: connections destroyed
    // then leave the listener alone.
    bool stopping = false;
};

// Every answer: never cached, never sniffed as another type, never shown in a frame (the
// page's own policy, set where it is sent, says so too).
template <class Body>
void addCommonHeaders(http::response<Body>& response) {
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    if (response.find("Content-Security-Policy") == response.end()) {
        response.set("Content-Security-Policy", std::string(kApiSecurityPolicy));
    }
}

class Listener;

// One client connection: a request's head is read and judged before any of its body, which
// then streams to a file or is read within the JSON limit.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, std::shared_ptr<Shared> shared, std::weak_ptr<Listener> listener)
        : stream(std::move(socket)),
          shared(std::move(shared)),
          listener(std::move(listener)),
          buffer(kReadBufferBytes) {}
    ~Connection();

    void start() {
        beast::error_code error;
        const auto remote = stream.socket().remote_endpoint(error);
        peer = error ? std::string("unknown") : remote.address().to_string();
        readHead();
    }

  private:
    void readHead() {
        head.emplace();
        limitHead(*head);
        stream.expires_after(kIdleTimeout);
        http::async_read_header(stream, buffer, *head,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->onHead(error);
                                });
    }

    void onHead(beast::error_code error) {
        if (error == http::error::header_limit) {
            return refuse(Refusal{431, "the request's header is too large"});
        }
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::eof || error == asio::error::connection_reset ||
            error == asio::error::operation_aborted) {
            return close();
        }
        if (error) {
            return refuse(Refusal{400, "malformed request: " + error.message()});
        }
        const auto& request = head->get();
        const RequestHead facts = requestHeadOf(*head);
        method = std::string(facts.method);
        target = std::string(facts.target);
        const HeadDecision decision = decideHead(facts, shared->token);
        if (decision.refusal) {
            return refuse(*decision.refusal);
        }
        match = decision.match;
        keepAlive = request.keep_alive();
        const bool continueFirst = beast::iequals(request[http::field::expect], "100-continue");
        if (continueFirst && facts.contentLength.value_or(0) > 0) {
            // Told only now, once the head has passed: a refused client sends no body.
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream.expires_after(kIdleTimeout);
            asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code e, std::size_t) {
                                  if (e) {
                                      return self->close();
                                  }
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        if (match.route == Route::UploadImage) {
            return beginUpload();
        }
        small.emplace(std::move(*head));
        small->body_limit(kJsonLimitBytes);
        readSmallBody();
    }

    void readSmallBody() {
        if (small->is_done()) {
            return handle(small->get().body());
        }
        stream.expires_after(kIdleTimeout);
        http::async_read_some(stream, buffer, *small,
                              [self = shared_from_this()](beast::error_code e, std::size_t) {
                                  if (e) {
                                      return self->bodyFailed(e);
                                  }
                                  self->readSmallBody();
                              });
    }

    void bodyFailed(beast::error_code error) {
        keepAlive = false;
        if (error == http::error::body_limit) {
            return refuse(Refusal{413,
                                  "the request is too large (uploads up to 32 MiB, "
                                  "JSON up to 16 KiB)"});
        }
        close();
    }

    // Every route but the upload, once its (small) body is in.
    void handle(const std::string& body) {
        switch (match.route) {
            case Route::Page:
                return sendPage();
            case Route::ListDrives:
                return onSession([](SessionSide& side) {
                    return drivesReply(side.control.drives(), side.control.changeCount(),
                                       side.control.link(), side.tools);
                });
            case Route::Events:
                return startEvents();
            case Route::MountDrive:
                return mount(body);
            case Route::UnmountDrive:
                return onSessionWhenFree(match.drive, [drive = match.drive](SessionSide& side) {
                    if (!served(side, drive)) {
                        return noDrive(drive);
                    }
                    return outcomeReply(side, side.control.unmount(drive), drive);
                });
            case Route::ProtectDrive: {
                ProtectRequest request;
                if (auto refusal = parseProtect(body, request)) {
                    return send(refusalReply(*refusal));
                }
                return onSessionWhenFree(
                    match.drive, [drive = match.drive, on = request.on](SessionSide& side) {
                        if (!served(side, drive)) {
                            return noDrive(drive);
                        }
                        return outcomeReply(side, side.control.setProtected(drive, on), drive);
                    });
            }
            case Route::DriveHistory:
                return onSession([drive = match.drive, shared = shared](SessionSide& side) {
                    return withHistory(
                        side, *shared, drive,
                        [drive](const DriveState& state, const DriveHistory& history) {
                            return historyReply(drive, *state.image, history.checkpoints);
                        });
                });
            case Route::RevertDrive:
                return revert(body);
            case Route::CheckpointDrive:
                return onSession([drive = match.drive, shared = shared](SessionSide& side) {
                    return withHistory(
                        side, *shared, drive, [&](const DriveState& state, const DriveHistory&) {
                            const HistoryOutcome outcome = side.control.checkpoint(drive);
                            if (!outcome.ok) {
                                return errorReply(409, pathless(*shared, outcome.error, state));
                            }
                            return checkpointReply(drive, outcome.checkpoint);
                        });
                });
            case Route::ListImages:
                return listImages();
            case Route::CreateImage:
                return createImage(body);
            case Route::DownloadImage:
                return download();
            case Route::UploadImage:
            case Route::NotFound:
            case Route::MethodNotAllowed:
                break;
        }
        send(errorReply(404, "no such page"));
    }

    static bool served(SessionSide& side, std::int32_t drive) {
        for (const DriveState& state : side.control.drives()) {
            if (state.drive == drive) {
                return true;
            }
        }
        return false;
    }

    static Reply noDrive(std::int32_t drive) {
        return errorReply(404, "no drive " + std::to_string(drive) + " is served");
    }

    // The drive when it is served and holds an image.
    static std::optional<DriveState> loadedDrive(SessionSide& side, std::int32_t drive) {
        for (const DriveState& state : side.control.drives()) {
            if (state.drive == drive && state.image) {
                return state;
            }
        }
        return std::nullopt;
    }

    // Why loadedDrive found nothing.
    static Reply noImage(SessionSide& side, std::int32_t drive) {
        if (!served(side, drive)) {
            return noDrive(drive);
        }
        return errorReply(409, "drive " + std::to_string(drive) + " holds no image");
    }

    // What the page says never shows where the server keeps its files: the image's own
    // folder (its history is beside it) and the images folder go by name.
    // Hands USE the loaded drive and its history; answers for it when there is no image, or
    // when the history cannot be read (without the server's paths).
    template <class Use>
    static Reply withHistory(SessionSide& side, const Shared& shared, std::int32_t drive, Use use) {
        const std::optional<DriveState> state = loadedDrive(side, drive);
        if (!state) {
            return noImage(side, drive);
        }
        const DriveHistory history = side.control.history(drive);
        if (!history.error.empty()) {
            return errorReply(409, pathless(shared, history.error, *state));
        }
        return use(*state, history);
    }

    static std::string pathless(const Shared& shared, std::string text, const DriveState& state) {
        if (shared.folder) {
            text = shared.folder->withoutPaths(std::move(text), *state.image);
        }
        const std::u8string folder = state.path.parent_path().u8string();
        const std::string from(folder.begin(), folder.end());
        for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos;
             at = text.find(from, at)) {
            text.replace(at, from.size(), "the image's folder");
        }
        return text;
    }

    static Reply outcomeReply(SessionSide& side, const ControlOutcome& outcome,
                              std::int32_t drive) {
        return outcome.ok ? driveReply(side.control.drives(), drive, side.tools)
                          : errorReply(409, outcome.error);
    }

    // Runs `work` on the session's thread and sends what it answers from here.
    template <class Work>
    void onSession(Work work) {
        std::weak_ptr<SessionSide> side = shared->session;
        auto self = shared_from_this();
        shared->dispatch([side, self, work = std::move(work)]() mutable {
            answer(side, std::move(self), work);
        });
    }

    // As onSession, for a change to `drive`: while a write to it waits for its block, the
    // change waits too, and is answered once that exchange has ended. The page goes on
    // answering everything else meanwhile.
    template <class Work>
    void onSessionWhenFree(std::int32_t drive, Work work) {
        std::weak_ptr<SessionSide> side = shared->session;
        auto self = shared_from_this();
        shared->dispatch([side, self, drive, work = std::move(work)]() mutable {
            const auto owner = side.lock();
            if (!owner || !owner->alive) {
                return;
            }
            owner->control.whenDriveFree(
                drive, [side, self, work]() mutable { answer(side, std::move(self), work); });
        });
    }

    template <class Work>
    static void answer(const std::weak_ptr<SessionSide>& side, std::shared_ptr<Connection> self,
                       Work& work) {
        // The connection goes back to the network's thread with the answer: it must never
        // end here, on the session's.
        auto connection = std::move(self);
        const auto owner = side.lock();
        if (!owner || !owner->alive || !connection) {
            return;
        }
        Reply reply = work(*owner);
        const auto executor = connection->stream.get_executor();
        asio::post(executor, [connection = std::move(connection), reply = std::move(reply)]() {
            connection->send(reply);
        });
    }

    std::optional<Refusal> noFolder() const {
        if (!shared->folder) {
            return Refusal{409, "no images folder was given (--images DIR)"};
        }
        return std::nullopt;
    }

    void mount(const std::string& body) {
        MountRequest request;
        if (auto refusal = parseMount(body, request)) {
            return send(refusalReply(*refusal));
        }
        if (auto refusal = noFolder()) {
            return send(refusalReply(*refusal));
        }
        const auto accepted = ImageFolder::acceptName(request.image);
        if (accepted.refusal) {
            return send(refusalReply(*accepted.refusal));
        }
        // Opened here, beneath the folder; the drive gets this very file.
        OpenedImage opened = shared->folder->existing(accepted.name, false);
        if (opened.refusal) {
            return send(refusalReply(*opened.refusal));
        }
        auto file = std::make_shared<ImageFile>(std::move(opened.file));
        onSessionWhenFree(match.drive, [drive = match.drive, file, path = opened.path,
                                        protect = request.protect, scratch = request.scratch,
                                        shared = shared, name = accepted.name](SessionSide& side) {
            if (!served(side, drive)) {
                return noDrive(drive);
            }
            ControlOutcome outcome =
                scratch ? side.control.mountScratch(drive, std::move(*file), path)
                        : side.control.mount(drive, std::move(*file), path, protect);
            outcome.error = shared->folder->withoutPaths(std::move(outcome.error), name);
            return outcomeReply(side, outcome, drive);
        });
    }

    void revert(const std::string& body) {
        RevertRequest request;
        if (auto refusal = parseRevert(body, request)) {
            return send(refusalReply(*refusal));
        }
        onSessionWhenFree(match.drive, [drive = match.drive, wanted = request.checkpoint,
                                        shared = shared](SessionSide& side) {
            return withHistory(
                side, *shared, drive, [&](const DriveState& state, const DriveHistory& history) {
                    const bool known = std::any_of(
                        history.checkpoints.begin(), history.checkpoints.end(),
                        [wanted](const Checkpoint& checkpoint) { return checkpoint.id == wanted; });
                    if (!known) {
                        return errorReply(404, "drive " + std::to_string(drive) +
                                                   " has no checkpoint " + std::to_string(wanted) +
                                                   " (see its history)");
                    }
                    const HistoryOutcome outcome = side.control.revert(drive, wanted);
                    if (!outcome.ok) {
                        return errorReply(409, pathless(*shared, outcome.error, state));
                    }
                    return revertedReply(drive, wanted, outcome.checkpoint);
                });
        });
    }

    void listImages() {
        if (auto refusal = noFolder()) {
            return send(refusalReply(*refusal));
        }
        std::string error;
        const auto entries = shared->folder->list(error);
        if (!error.empty()) {
            return send(errorReply(409, error));
        }
        send(imagesReply(entries, shared->tools));
    }

    void createImage(const std::string& body) {
        CreateRequest request;
        if (auto refusal = parseCreate(body, request)) {
            return send(refusalReply(*refusal));
        }
        if (auto refusal = noFolder()) {
            return send(refusalReply(*refusal));
        }
        if (!shared->tools.createBlank) {
            return send(errorReply(501, "this program cannot create images"));
        }
        const auto accepted = ImageFolder::acceptName(request.name);
        if (accepted.refusal) {
            return send(refusalReply(*accepted.refusal));
        }
        std::uint64_t bytes = 0;
        const auto refusal = shared->folder->write(accepted.name, false, [&](ImageFile& file) {
            auto refused = shared->tools.createBlank(file, request.geometry);
            bytes = file.size();
            return refused;
        });
        if (refusal) {
            return send(refusalReply(*refusal));
        }
        send(createdReply(accepted.name, bytes, shared->tools));
    }

    void download() {
        if (auto refusal = noFolder()) {
            return send(refusalReply(*refusal));
        }
        const auto accepted = ImageFolder::acceptName(match.name);
        if (accepted.refusal) {
            return send(refusalReply(*accepted.refusal));
        }
        OpenedImage image = shared->folder->existing(accepted.name, true);
        if (image.refusal) {
            return send(refusalReply(*image.refusal));
        }
        auto response = std::make_shared<http::response<FileBody>>(http::status::ok, 11);
        beast::error_code error;
        response->body().reset(BodyFile(std::move(image.file)), error);
        response->set(http::field::content_type, "application/octet-stream");
        // The name passed the file name check, so it holds no quote or control character.
        response->set(http::field::content_disposition,
                      "attachment; filename=\"" + accepted.name + "\"");
        addCommonHeaders(*response);
        response->keep_alive(keepAlive);
        response->prepare_payload();
        write(response);
    }

    // --- Upload: the body goes straight into a hidden file of the folder ---

    void beginUpload() {
        if (auto refusal = noFolder()) {
            return refuse(*refusal);
        }
        const auto accepted = ImageFolder::acceptName(match.name);
        if (accepted.refusal) {
            return refuse(*accepted.refusal);
        }
        uploadName = accepted.name;
        overwrite = queryFlag(target, "overwrite");
        ImageFolder::Pending pending;
        if (auto refusal = shared->folder->begin(uploadName, overwrite, pending)) {
            return refuse(*refusal);
        }
        temporary = pending.temporary;
        upload.emplace(std::move(*head));
        upload->body_limit(kUploadLimitBytes);
        beast::error_code error;
        upload->get().body().reset(BodyFile(std::move(pending.file)), error);
        readUpload();
    }

    void readUpload() {
        if (upload->is_done()) {
            return finishUpload();
        }
        stream.expires_after(kIdleTimeout);
        http::async_read_some(stream, buffer, *upload,
                              [self = shared_from_this()](beast::error_code e, std::size_t) {
                                  if (e) {
                                      return self->uploadFailed(e);
                                  }
                                  self->readUpload();
                              });
    }

    void uploadFailed(beast::error_code error) {
        abandonUpload();
        if (error == http::error::body_limit) {
            return bodyFailed(error);
        }
        if (error == beast::errc::no_space_on_device) {
            return refuse(Refusal{507, "cannot write image \"" + uploadName +
                                           "\": the images folder's disk is full"});
        }
        if (error == beast::errc::io_error) {
            return refuse(Refusal{500, "cannot write image \"" + uploadName + "\""});
        }
        close();
    }

    void abandonUpload() {
        if (!temporary.empty() && shared->folder && upload) {
            ImageFolder::Pending pending{std::move(upload->get().body().file().take()), temporary};
            shared->folder->abandon(pending);
            temporary.clear();
        }
    }

    void finishUpload() {
        BodyFile& file = upload->get().body().file();
        const std::uint64_t bytes = file.written();
        if (!file.flush()) {
            const bool noSpace = lastErrorIsNoSpace();
            abandonUpload();
            return send(
                errorReply(noSpace ? 507 : 500, "cannot write image \"" + uploadName + "\""));
        }
        // A drive keeps the file it opened, so replacing it under the drive would change
        // nothing the controller sees: ask the session first.
        const fs::path path = shared->folder->pathOf(uploadName);
        std::weak_ptr<SessionSide> side = shared->session;
        auto self = shared_from_this();
        shared->dispatch([side, self, path, bytes]() mutable {
            auto connection = std::move(self);
            const auto owner = side.lock();
            if (!owner || !owner->alive || !connection) {
                return;
            }
            std::optional<std::int32_t> holding;
            for (const DriveState& state : owner->control.drives()) {
                std::error_code code;
                if (state.image && fs::equivalent(state.path, path, code)) {
                    holding = state.drive;
                }
            }
            const auto executor = connection->stream.get_executor();
            asio::post(executor, [connection = std::move(connection), holding, bytes] {
                connection->placeUpload(holding, bytes);
            });
        });
    }

    void placeUpload(std::optional<std::int32_t> holding, std::uint64_t bytes) {
        if (holding) {
            abandonUpload();
            return send(errorReply(409, "image \"" + uploadName + "\" is mounted in drive " +
                                            std::to_string(*holding) + "; unmount it first"));
        }
        ImageFolder::Pending pending{std::move(upload->get().body().file().take()), temporary};
        temporary.clear();
        if (auto refusal = shared->folder->finish(pending, uploadName, overwrite)) {
            return send(refusalReply(*refusal));
        }
        send(createdReply(uploadName, bytes, shared->tools));
    }

    // --- The live view ---

  public:
    // Queues one event; of each kind only the latest waits, so a slow page holds two
    // messages at most and always ends with the newest state.
    void pushEvent(std::shared_ptr<const std::string> text, bool snapshot) {
        (snapshot ? pendingSnapshot : pendingActivity) = std::move(text);
        writeNextEvent();
    }

    void endStream() {
        heartbeat.cancel();
        close();
    }

  private:
    void startEvents() {
        auto& hub = shared->hub;
        if (hub.places >= kMaxEventStreams) {
            keepAlive = false;
            return send(errorReply(503, "too many live views are open (" +
                                            std::to_string(kMaxEventStreams) +
                                            "); close a page and this one reconnects"));
        }
        // Taken here, on the network's thread where it was checked; given back when the
        // view ends, or now if its head cannot be sent.
        ++hub.places;
        holdsPlace = true;
        logAnswer(200);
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

    void joinHub();

    void givePlaceBack() {
        if (holdsPlace) {
            holdsPlace = false;
            --shared->hub.places;
        }
    }

    // The client says nothing more on a live view; a read ends only when it goes.
    void watchForClose() {
        // What it sends is dropped, never kept.
        buffer.consume(buffer.size());
        stream.socket().async_read_some(
            buffer.prepare(kReadBufferBytes),
            [self = shared_from_this()](beast::error_code e, std::size_t) {
                if (e) {
                    return self->leaveHub();
                }
                self->watchForClose();
            });
    }

    void beat() {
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

    void writeNextEvent() {
        if (!streaming || writingEvent) {
            return;
        }
        std::shared_ptr<const std::string> next;
        for (auto* slot : {&pendingSnapshot, &pendingActivity, &pendingBeat}) {
            if (*slot) {
                next = std::move(*slot);
                slot->reset();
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

    void leaveHub();

    // --- Answers ---

    void sendPage() {
        Reply reply;
        reply.body.assign(reinterpret_cast<const char*>(kPageHtml), kPageHtmlSize);
        reply.contentType = "text/html; charset=utf-8";
        reply.securityPolicy = pageSecurityPolicy(kPageHtmlScriptSha256, kPageHtmlStyleSha256);
        send(reply);
    }

    // Answers a request refused before its body was read, and closes: what the client goes
    // on sending is read and dropped for a moment, never kept, so that the answer reaches it
    // rather than a reset.
    void refuse(const Refusal& refusal) {
        keepAlive = false;
        draining = true;
        send(refusalReply(refusal));
    }

    void drain() {
        buffer.consume(buffer.size());
        stream.expires_after(kDrainTime);
        stream.async_read_some(buffer.prepare(kReadBufferBytes),
                               [self = shared_from_this()](beast::error_code e, std::size_t) {
                                   if (e) {
                                       return self->stream.close();
                                   }
                                   self->drain();
                               });
    }

    // Reads that the page repeats while open are not worth a line; everything else is, with
    // who asked: changes, downloads and every refusal.
    void logAnswer(int status) {
        const bool routine =
            status < 400 && (match.route == Route::Page || match.route == Route::ListDrives ||
                             match.route == Route::ListImages || match.route == Route::Events ||
                             match.route == Route::DriveHistory);
        if (routine) {
            return;
        }
        const std::string what = method.empty() ? "(malformed request)" : method + " " + target;
        std::string line = "control page: " + peer + " " + what + ": " + std::to_string(status);
        std::weak_ptr<SessionSide> side = shared->session;
        shared->dispatch([side, line = std::move(line)] {
            const auto owner = side.lock();
            if (owner && owner->alive && owner->log != nullptr) {
                *owner->log << line << std::endl;
            }
        });
    }

    void send(const Reply& reply) {
        logAnswer(reply.status);
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), 11);
        response->set(http::field::content_type, reply.contentType);
        if (reply.status == 401) {
            response->set(http::field::www_authenticate, "Bearer");
        }
        if (!reply.securityPolicy.empty()) {
            response->set("Content-Security-Policy", reply.securityPolicy);
        }
        addCommonHeaders(*response);
        response->body() = reply.body;
        response->keep_alive(keepAlive);
        response->prepare_payload();
        write(response);
    }

    template <class Body>
    void write(std::shared_ptr<http::response<Body>> response) {
        if constexpr (std::is_same_v<Body, FileBody>) {
            logAnswer(static_cast<int>(response->result_int()));
        }
        stream.expires_after(kIdleTimeout);
        http::async_write(stream, *response,
                          [self = shared_from_this(), response](beast::error_code e, std::size_t) {
                              if (!e && self->draining) {
                                  beast::error_code ignored;
                                  self->stream.socket().shutdown(tcp::socket::shutdown_send,
                                                                 ignored);
                                  return self->drain();
                              }
                              if (e || !self->keepAlive) {
                                  return self->close();
                              }
                              self->small.reset();
                              self->upload.reset();
                              self->readHead();
                          });
    }

    void close() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.close();
    }

    beast::tcp_stream stream;
    std::shared_ptr<Shared> shared;
    std::weak_ptr<Listener> listener;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> head;
    std::optional<http::request_parser<http::string_body>> small;
    std::optional<http::request_parser<FileBody>> upload;
    RouteMatch match;
    std::string target;
    std::string peer;
    std::string method;
    bool keepAlive = false;
    bool draining = false;
    std::string uploadName;
    std::string temporary;
    bool overwrite = false;
    // A live view's place is this connection's, from its check until the view ends.
    bool holdsPlace = false;
    // A live view: the connection only sends events from now on.
    bool streaming = false;
    bool writingEvent = false;
    std::shared_ptr<const std::string> pendingSnapshot;
    std::shared_ptr<const std::string> pendingActivity;
    std::shared_ptr<const std::string> pendingBeat;
    asio::steady_timer heartbeat{stream.get_executor()};
};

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
        std::string body =
            drivesReply(owner->control.drives(), owner->control.changeCount(), link, owner->tools)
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

// On the network's thread, once per batch of changes the session's thread posted.
void passOnChanges(const std::shared_ptr<Shared>& shared) {
    LiveFeed& feed = *shared->hub.feed;
    // Cleared first: a change from now on posts again.
    feed.posted.store(false);
    sendActivity(*shared, false);
    if (feed.drivesStale.exchange(false)) {
        requestSnapshot(shared);
    }
}

void Connection::joinHub() {
    streaming = true;
    stream.expires_never();
    auto& hub = shared->hub;
    hub.streams.push_back(shared_from_this());
    hub.feed->watchers.store(hub.streams.size());
    watchForClose();
    beat();
    requestSnapshot(shared);
}

void Connection::leaveHub() {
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

// Accepts connections, up to kMaxConnections at once.
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<Shared> shared)
        : io(io), acceptor(std::move(acceptor)), shared(std::move(shared)) {}

    void accept() {
        if (open >= kMaxConnections) {
            paused = true;
            return;
        }
        acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](
                                                         beast::error_code error, tcp::socket s) {
            if (error == asio::error::operation_aborted) {
                return;
            }
            if (!error) {
                ++self->open;
                std::make_shared<Connection>(std::move(s), self->shared, self)->start();
            }
            self->accept();
        });
    }

    asio::any_io_executor executor() { return acceptor.get_executor(); }

    void closed() {
        --open;
        if (paused) {
            paused = false;
            accept();
        }
    }

  private:
    asio::io_context& io;
    tcp::acceptor acceptor;
    std::shared_ptr<Shared> shared;
    std::size_t open = 0;
    bool paused = false;
};

Connection::~Connection() {
    abandonUpload();
    // The last owner may be work that ran on the session's thread: the listener's count is
    // only ever touched on the network's.
    if (const auto owner = listener.lock(); owner && !shared->stopping) {
        asio::post(owner->executor(), [owner] { owner->closed(); });
    }
}

std::optional<std::string> readToken(const fs::path& file, std::string& error) {
    std::ifstream in(file);
    std::string token;
    if (!in) {
        error = "control token file \"" + file.string() + "\" cannot be read";
        return std::nullopt;
    }
    std::getline(in, token);
    while (!token.empty() &&
           (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
        token.pop_back();
    }
    token.erase(0, token.find_first_not_of(" \t"));
    if (token.empty()) {
        error = "control token file \"" + file.string() + "\" holds no token";
        return std::nullopt;
    }
    return token;
}

std::string generateToken() {
    // std::random_device draws on the operating system's secure source on our platforms.
    std::random_device random;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 16; ++i) {
        const auto word = random();
        for (int shift = 0; shift < 16; shift += 4) {
            token.push_back(kHex[(word >> shift) & 0xF]);
        }
    }
    return token;
}

std::string urlFor(const asio::ip::address& address, std::uint16_t port) {
    return control::urlFor(address.to_string(), port);
}

}  // namespace

struct ControlPage::Parts {
    asio::io_context io;
    // Keeps the network's thread running while every connection waits on the session and
    // no accept is pending (all slots taken): the answers still have to come back.
    asio::executor_work_guard<asio::io_context::executor_type> running = asio::make_work_guard(io);
    std::shared_ptr<Listener> listener;
    std::shared_ptr<SessionSide> session;
    std::shared_ptr<Shared> shared;
    std::thread network;
    std::uint16_t port = 0;
    std::string url;
};

ControlPage::ControlPage(std::unique_ptr<Parts> parts) : parts(std::move(parts)) {}

ControlPage::~ControlPage() {
    parts->session->control.watchChanges({});
    parts->session->alive = false;
    parts->io.stop();
    if (parts->network.joinable()) {
        parts->network.join();
    }
    parts->shared->stopping = true;
    // The streams and the hub hold each other.
    for (const auto& stream : parts->shared->hub.streams) {
        stream->endStream();
    }
    parts->shared->hub.streams.clear();
}

std::uint16_t ControlPage::port() const {
    return parts->port;
}

const std::string& ControlPage::url() const {
    return parts->url;
}

ControlPage::Started ControlPage::start(const ControlPageOptions& options, DriveControl& control,
                                        ImageTools tools, SessionDispatch dispatch,
                                        std::ostream& out) {
    const std::string addressText = options.address.empty() ? "127.0.0.1" : options.address;
    beast::error_code error;
    asio::ip::address address;
    if (addressText == "localhost" || addressText == "LOCALHOST") {
        address = asio::ip::address_v4::loopback();
    } else {
        address = asio::ip::make_address(addressText, error);
        if (error) {
            return {nullptr, "control page: \"" + addressText + "\" is not an IP address"};
        }
    }

    auto shared = std::make_shared<Shared>();
    if (!options.imagesDir.empty()) {
        std::string folderError;
        shared->folder = ImageFolder::open(options.imagesDir, folderError);
        if (!shared->folder) {
            return {nullptr, "control page: " + folderError};
        }
    }
    bool generated = false;
    if (!options.tokenFile.empty()) {
        std::string tokenError;
        const auto read = readToken(options.tokenFile, tokenError);
        if (!read) {
            return {nullptr, "control page: " + tokenError};
        }
        shared->token = *read;
    } else if (addressNeedsToken(addressText)) {
        shared->token = generateToken();
        generated = true;
    }

    auto parts = std::make_unique<Parts>();
    const tcp::endpoint endpoint(address, options.port);
    tcp::acceptor acceptor(parts->io);
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        // A burst of connections waits in the system's queue rather than being reset.
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        return {nullptr, "control page: cannot listen on " + urlFor(address, options.port) + ": " +
                             error.message()};
    }
    parts->port = acceptor.local_endpoint().port();
    parts->url = urlFor(address, parts->port);
    parts->session = std::make_shared<SessionSide>(SessionSide{control, tools, &out, true});
    shared->tools = std::move(tools);
    shared->dispatch = std::move(dispatch);
    shared->session = parts->session;
    shared->executor = parts->io.get_executor();
    parts->shared = shared;
    // Each change is noted where the session runs and passed on here; the session never
    // waits, and with no live view open it is not even noted.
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
        }
        if (!feed->posted.exchange(true)) {
            asio::post(executor, [weak] {
                if (const auto shared = weak.lock(); shared && !shared->stopping) {
                    passOnChanges(shared);
                }
            });
        }
    });
    parts->listener = std::make_shared<Listener>(parts->io, std::move(acceptor), shared);
    parts->listener->accept();
    parts->network = std::thread([io = &parts->io] { io->run(); });

    // Bound to every address, the page is opened at one of the machine's own.
    const std::vector<std::string> urls =
        address.is_unspecified()
            ? openableUrls(address.to_string(), parts->port, hostAddresses(address.is_v6()))
            : std::vector<std::string>{parts->url};
    parts->url = urls.front();
    for (const std::string& url : urls) {
        out << "control page: " << url << "\n";
    }
    if (generated) {
        out << "control token: " << shared->token << "\n";
    }
    out.flush();
    return {std::unique_ptr<ControlPage>(new ControlPage(std::move(parts))), {}};
}

}  // namespace corvid
