#include "frontend/control_page/control_page.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <span>
#include <utility>

#include <QAbstractHttpServer>
#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include "frontend/control_page/control_rules.h"
#include "frontend/control_page/image_folder.h"

namespace corvid {
namespace fs = std::filesystem;
using namespace control;

namespace {

using Status = QHttpServerResponder::StatusCode;

struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // Content-Disposition for a download; empty otherwise.
    QByteArray disposition;
};

Reply jsonReply(const QJsonObject& object, int status = 200) {
    return Reply{
        status, QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json", {}};
}

Reply errorReply(int status, std::string_view message) {
    return jsonReply(
        QJsonObject{
            {"error", QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()))}},
        status);
}

Reply refusalReply(const Refusal& refusal) {
    return errorReply(refusal.status, refusal.message);
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

const char* methodName(QHttpServerRequest::Method method) {
    switch (method) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Put:
            return "PUT";
        case QHttpServerRequest::Method::Post:
            return "POST";
        case QHttpServerRequest::Method::Delete:
            return "DELETE";
        case QHttpServerRequest::Method::Head:
            return "HEAD";
        default:
            return "OTHER";
    }
}

std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// A JSON object body, or the reason it is not one.
std::optional<QJsonObject> jsonObject(const QByteArray& body, std::string& error) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = "malformed JSON: " + parseError.errorString().toStdString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        error = "the body must be a JSON object";
        return std::nullopt;
    }
    return document.object();
}

// What the page and scripts ask, answered against the drives and the folder.
class ApiHandler {
  public:
    ApiHandler(DriveControl& control, std::optional<ImageFolder> folder, ImageTools tools,
               std::string token)
        : control(control),
          folder(std::move(folder)),
          tools(std::move(tools)),
          token(std::move(token)) {}

    Reply handle(const QHttpServerRequest& request) const {
        const QByteArray path = request.url().path(QUrl::FullyEncoded).toUtf8();
        const RouteMatch match = routeRequest(methodName(request.method()), view(path));
        if (!originAcceptable(view(request.value("Origin")), view(request.value("Host")))) {
            return errorReply(403, "requests from another site are refused");
        }
        if (token.empty() && !hostAcceptableWithoutToken(view(request.value("Host")))) {
            return errorReply(403, "the Host must be an address or localhost");
        }
        if (match.route == Route::Page) {
            return page();
        }
        if (!token.empty()) {
            const auto given = bearerToken(view(request.value("Authorization")));
            if (!given || !tokensEqual(token, *given)) {
                return errorReply(401, "a valid token is required (Authorization: Bearer TOKEN)");
            }
        }
        switch (match.route) {
            case Route::ListDrives:
                return listDrives();
            case Route::MountDrive:
                return mount(match.drive, request.body());
            case Route::UnmountDrive:
                return unmount(match.drive);
            case Route::ProtectDrive:
                return protect(match.drive, request.body());
            case Route::ListImages:
                return listImages();
            case Route::CreateImage:
                return createImage(request.body());
            case Route::UploadImage:
                return upload(match.name, request.body(),
                              request.query().queryItemValue("overwrite") == "1");
            case Route::DownloadImage:
                return download(match.name);
            case Route::MethodNotAllowed:
                return errorReply(405, "method not allowed here");
            case Route::Page:
            case Route::NotFound:
                break;
        }
        return errorReply(404, "no such page");
    }

  private:
    static Reply page() {
        QFile file(":/control_page/control_page.html");
        if (!file.open(QIODevice::ReadOnly)) {
            return errorReply(500, "the page is missing from the program");
        }
        return Reply{200, file.readAll(), "text/html; charset=utf-8", {}};
    }

    QJsonValue geometry(std::uint64_t bytes) const {
        if (!tools.geometryForSize) {
            return QJsonValue::Null;
        }
        const auto name = tools.geometryForSize(bytes);
        return name ? QJsonValue(text(*name)) : QJsonValue(QJsonValue::Null);
    }

    QJsonObject driveJson(const DriveState& state) const {
        const bool loaded = state.image.has_value();
        return QJsonObject{
            {"drive", state.drive},
            {"image", loaded ? QJsonValue(text(*state.image)) : QJsonValue(QJsonValue::Null)},
            {"bytes", static_cast<qint64>(state.bytes)},
            {"geometry", loaded ? geometry(state.bytes) : QJsonValue(QJsonValue::Null)},
            {"protected", state.writeProtected},
            {"lamps", QJsonObject{{"enable", state.diskEnable}, {"head", state.headLoad}}},
            {"track", state.track},
            {"trackCaption", text(state.trackCaption)},
        };
    }

    std::optional<DriveState> findDrive(std::int32_t drive) const {
        for (const DriveState& state : control.drives()) {
            if (state.drive == drive) {
                return state;
            }
        }
        return std::nullopt;
    }

    Reply driveReply(std::int32_t drive) const {
        const auto state = findDrive(drive);
        return state ? jsonReply(driveJson(*state)) : errorReply(404, "no such drive");
    }

    Reply listDrives() const {
        QJsonArray drives;
        for (const DriveState& state : control.drives()) {
            drives.append(driveJson(state));
        }
        return jsonReply(QJsonObject{{"changeCount", static_cast<qint64>(control.changeCount())},
                                     {"drives", drives}});
    }

    Reply noDrive(std::int32_t drive) const {
        return errorReply(404, "no drive " + std::to_string(drive) + " is served");
    }

    Reply outcomeReply(const ControlOutcome& outcome, std::int32_t drive) const {
        return outcome.ok ? driveReply(drive) : errorReply(409, outcome.error);
    }

    Reply mount(std::int32_t drive, const QByteArray& body) const {
        std::string error;
        const auto object = jsonObject(body, error);
        if (!object) {
            return errorReply(400, error);
        }
        const QJsonValue image = object->value("image");
        const QJsonValue protect = object->value("protect");
        if (!image.isString()) {
            return errorReply(400, "\"image\" must be the image's file name");
        }
        if (!protect.isUndefined() && !protect.isBool()) {
            return errorReply(400, "\"protect\" must be true or false");
        }
        if (!findDrive(drive)) {
            return noDrive(drive);
        }
        if (!folder) {
            return errorReply(409, "no images folder was given (--images DIR)");
        }
        const auto accepted = ImageFolder::acceptName(image.toString().toStdString());
        if (accepted.refusal) {
            return refusalReply(*accepted.refusal);
        }
        OpenedImage opened = folder->existing(accepted.name, false);
        if (opened.refusal) {
            return refusalReply(*opened.refusal);
        }
        return outcomeReply(
            control.mount(drive, std::move(opened.file), opened.path, protect.toBool(false)),
            drive);
    }

    Reply unmount(std::int32_t drive) const {
        if (!findDrive(drive)) {
            return noDrive(drive);
        }
        return outcomeReply(control.unmount(drive), drive);
    }

    Reply protect(std::int32_t drive, const QByteArray& body) const {
        std::string error;
        const auto object = jsonObject(body, error);
        if (!object) {
            return errorReply(400, error);
        }
        const QJsonValue on = object->value("on");
        if (!on.isBool()) {
            return errorReply(400, "\"on\" must be true or false");
        }
        if (!findDrive(drive)) {
            return noDrive(drive);
        }
        return outcomeReply(control.setProtected(drive, on.toBool()), drive);
    }

    Reply listImages() const {
        if (!folder) {
            return errorReply(409, "no images folder was given (--images DIR)");
        }
        std::string error;
        const auto entries = folder->list(error);
        if (!error.empty()) {
            return errorReply(409, error);
        }
        QJsonArray images;
        for (const auto& entry : entries) {
            images.append(imageJson(entry.name, entry.bytes));
        }
        return jsonReply(QJsonObject{{"images", images}});
    }

    QJsonObject imageJson(const std::string& name, std::uint64_t bytes) const {
        return QJsonObject{{"name", text(name)},
                           {"bytes", static_cast<qint64>(bytes)},
                           {"geometry", geometry(bytes)}};
    }

    Reply createdReply(const std::string& name, std::uint64_t bytes) const {
        return jsonReply(imageJson(name, bytes), 201);
    }

    Reply createImage(const QByteArray& body) const {
        std::string error;
        const auto object = jsonObject(body, error);
        if (!object) {
            return errorReply(400, error);
        }
        const QJsonValue name = object->value("name");
        const QJsonValue geometryName = object->value("geometry");
        if (!name.isString() || !geometryName.isString()) {
            return errorReply(400, "\"name\" and \"geometry\" must be strings");
        }
        if (!folder) {
            return errorReply(409, "no images folder was given (--images DIR)");
        }
        if (!tools.createBlank) {
            return errorReply(501, "this program cannot create images");
        }
        const auto accepted = ImageFolder::acceptName(name.toString().toStdString());
        if (accepted.refusal) {
            return refusalReply(*accepted.refusal);
        }
        const std::string& fileName = accepted.name;
        const std::string geometryText = geometryName.toString().toStdString();
        std::uint64_t bytes = 0;
        const auto refusal = folder->write(fileName, false, [&](ImageFile& file) {
            const ControlOutcome outcome = tools.createBlank(file, geometryText);
            bytes = file.size();
            return outcome.ok ? std::nullopt : std::optional<Refusal>(Refusal{400, outcome.error});
        });
        if (refusal) {
            return refusalReply(*refusal);
        }
        return createdReply(fileName, bytes);
    }

    // The drive whose image is this file, if any.
    std::optional<std::int32_t> driveHolding(const fs::path& path) const {
        for (const DriveState& state : control.drives()) {
            std::error_code code;
            if (state.image && fs::equivalent(state.path, path, code)) {
                return state.drive;
            }
        }
        return std::nullopt;
    }

    Reply upload(const std::string& requested, const QByteArray& body, bool overwrite) const {
        if (!folder) {
            return errorReply(409, "no images folder was given (--images DIR)");
        }
        const auto accepted = ImageFolder::acceptName(requested);
        if (accepted.refusal) {
            return refusalReply(*accepted.refusal);
        }
        const std::string& name = accepted.name;
        if (const auto refusal = folder->checkFresh(name, overwrite)) {
            return refusalReply(*refusal);
        }
        // A drive keeps the file it opened, so replacing it under the drive would change
        // nothing the controller sees.
        if (const auto drive = driveHolding(folder->pathOf(name))) {
            return errorReply(409, "image \"" + name + "\" is mounted in drive " +
                                       std::to_string(*drive) + "; unmount it first");
        }
        const auto refusal = folder->write(name, overwrite, [&](ImageFile& file) {
            const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.constData()),
                                         static_cast<std::size_t>(body.size()));
            if (file.writeAt(0, bytes) != bytes.size() || !file.flush()) {
                return std::optional<Refusal>(
                    Refusal{507, "cannot write image \"" + name + "\": " + lastSystemErrorText()});
            }
            return std::optional<Refusal>();
        });
        if (refusal) {
            return refusalReply(*refusal);
        }
        return createdReply(name, static_cast<std::uint64_t>(body.size()));
    }

    Reply download(const std::string& requested) const {
        if (!folder) {
            return errorReply(409, "no images folder was given (--images DIR)");
        }
        const auto accepted = ImageFolder::acceptName(requested);
        if (accepted.refusal) {
            return refusalReply(*accepted.refusal);
        }
        const std::string& name = accepted.name;
        OpenedImage image = folder->existing(name, true);
        if (image.refusal) {
            return refusalReply(*image.refusal);
        }
        QByteArray bytes(static_cast<qsizetype>(image.file.size()), Qt::Uninitialized);
        const std::size_t got =
            image.file.readAt(0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()),
                                           static_cast<std::size_t>(bytes.size())));
        if (got != static_cast<std::size_t>(bytes.size())) {
            return errorReply(409, "cannot read image \"" + name + "\": " + lastSystemErrorText());
        }
        // The name passed the file name check, so it holds no quote or control character.
        return Reply{200, bytes, "application/octet-stream",
                     "attachment; filename=\"" + QByteArray::fromStdString(name) + "\""};
    }

    DriveControl& control;
    std::optional<ImageFolder> folder;
    ImageTools tools;
    std::string token;
};

QByteArray reasonPhrase(RequestGuard::Verdict verdict, int& status, std::string& message) {
    switch (verdict) {
        case RequestGuard::Verdict::TooLarge:
            status = 413;
            message = "the request is too large (uploads up to 32 MiB, JSON up to 16 KiB)";
            return "Payload Too Large";
        case RequestGuard::Verdict::HeadTooLarge:
            status = 431;
            message = "the request's header is too large";
            return "Request Header Fields Too Large";
        case RequestGuard::Verdict::LengthRequired:
            status = 411;
            message = "send the body with a Content-Length";
            return "Length Required";
        default:
            status = 400;
            message = "malformed request";
            return "Bad Request";
    }
}

// Answers a refused request itself and closes, before the HTTP server buffers its body.
void refuse(QTcpSocket& socket, RequestGuard::Verdict verdict) {
    int status = 400;
    std::string message;
    const QByteArray phrase = reasonPhrase(verdict, status, message);
    const QByteArray body = QJsonDocument(QJsonObject{{"error", QString::fromStdString(message)}})
                                .toJson(QJsonDocument::Compact);
    socket.write("HTTP/1.1 " + QByteArray::number(status) + " " + phrase +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket.disconnectFromHost();
}

// Drops what arrived so the HTTP server behind never sees the refused request.
void drain(QTcpSocket& socket) {
    if (socket.isTransactionStarted()) {
        socket.commitTransaction();
    }
    socket.skip(socket.bytesAvailable());
}

// Watches each connection's bytes ahead of the HTTP server, which would otherwise hold any
// body in memory whatever its size.
class GuardedTcpServer final : public QTcpServer {
  public:
    using QTcpServer::QTcpServer;

  protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        auto guard = std::make_shared<RequestGuard>();
        auto refused = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, socket, [socket, guard, refused] {
            if (*refused) {
                drain(*socket);
                return;
            }
            const QByteArray arrived = socket->peek(socket->bytesAvailable());
            const auto verdict = guard->feed(view(arrived));
            if (verdict == RequestGuard::Verdict::SendContinue) {
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            } else if (verdict != RequestGuard::Verdict::Pass) {
                *refused = true;
                drain(*socket);
                refuse(*socket, verdict);
            }
        });
        addPendingConnection(socket);
    }
};

class HttpServer final : public QAbstractHttpServer {
  public:
    explicit HttpServer(ApiHandler handler) : handler(std::move(handler)) {}

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        const Reply reply = handler.handle(request);
        auto responder = makeResponder(request, socket);
        const auto status = static_cast<Status>(reply.status);
        if (reply.status == 401) {
            responder.write(reply.body,
                            {{"Content-Type", reply.contentType},
                             {"Cache-Control", "no-store"},
                             {"WWW-Authenticate", "Bearer"}},
                            status);
        } else if (!reply.disposition.isEmpty()) {
            responder.write(reply.body,
                            {{"Content-Type", reply.contentType},
                             {"Cache-Control", "no-store"},
                             {"Content-Disposition", reply.disposition}},
                            status);
        } else {
            responder.write(reply.body,
                            {{"Content-Type", reply.contentType},
                             {"Cache-Control", "no-store"},
                             {"X-Content-Type-Options", "nosniff"}},
                            status);
        }
        return true;
    }

    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override {
        auto responder = makeResponder(request, socket);
        responder.write(QJsonDocument(QJsonObject{{"error", "no such page"}}), Status::NotFound);
    }

  private:
    ApiHandler handler;
};

std::optional<std::string> readToken(const fs::path& file, std::string& error) {
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly)) {
        error = "control token file \"" + file.string() + "\": " + in.errorString().toStdString();
        return std::nullopt;
    }
    const QByteArray token = in.readLine(4096).trimmed();
    if (token.isEmpty()) {
        error = "control token file \"" + file.string() + "\" holds no token";
        return std::nullopt;
    }
    return token.toStdString();
}

std::string generateToken() {
    // QRandomGenerator::system() draws on the operating system's secure source.
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(reinterpret_cast<const char*>(words.data()),
                     static_cast<qsizetype>(sizeof(words)));
    return bytes.toHex().toStdString();
}

std::string urlFor(const QHostAddress& address, quint16 port) {
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? "[" + address.toString() + "]"
                             : address.toString();
    return "http://" + host.toStdString() + ":" + std::to_string(port) + "/";
}

}  // namespace

struct ControlPage::Parts {
    std::unique_ptr<HttpServer> server;
    quint16 port = 0;
    std::string url;
};

ControlPage::ControlPage(std::unique_ptr<Parts> parts) : parts(std::move(parts)) {}
ControlPage::~ControlPage() = default;

std::uint16_t ControlPage::port() const {
    return parts->port;
}

const std::string& ControlPage::url() const {
    return parts->url;
}

ControlPage::Started ControlPage::start(const ControlPageOptions& options, DriveControl& control,
                                        ImageTools tools, std::ostream& out) {
    const std::string addressText = options.address.empty() ? "127.0.0.1" : options.address;
    QHostAddress address;
    if (addressText == "localhost" || addressText == "LOCALHOST") {
        address = QHostAddress(QHostAddress::LocalHost);
    } else if (!address.setAddress(QString::fromStdString(addressText))) {
        return {nullptr, "control page: \"" + addressText + "\" is not an IP address"};
    }

    std::optional<ImageFolder> folder;
    if (!options.imagesDir.empty()) {
        std::string error;
        folder = ImageFolder::open(options.imagesDir, error);
        if (!folder) {
            return {nullptr, "control page: " + error};
        }
    }

    std::string token;
    bool generated = false;
    if (!options.tokenFile.empty()) {
        std::string error;
        const auto read = readToken(options.tokenFile, error);
        if (!read) {
            return {nullptr, "control page: " + error};
        }
        token = *read;
    } else if (addressNeedsToken(addressText)) {
        token = generateToken();
        generated = true;
    }

    auto tcp = std::make_unique<GuardedTcpServer>();
    if (!tcp->listen(address, options.port)) {
        return {nullptr, "control page: cannot listen on " + urlFor(address, options.port) + ": " +
                             tcp->errorString().toStdString()};
    }
    auto parts = std::make_unique<Parts>();
    parts->port = tcp->serverPort();
    parts->url = urlFor(address, parts->port);
    parts->server = std::make_unique<HttpServer>(
        ApiHandler(control, std::move(folder), std::move(tools), token));
    tcp->setParent(parts->server.get());
    parts->server->bind(tcp.release());

    out << "control page: " << parts->url << "\n";
    if (generated) {
        out << "control token: " << token << "\n";
    }
    out.flush();
    return {std::unique_ptr<ControlPage>(new ControlPage(std::move(parts))), {}};
}

}  // namespace corvid
