/*
 * Serves the images folder on the network's thread: listing it, creating a blank image with the
 * program's tools, streaming a download from the opened file, and taking an upload. An upload runs
 * in order: begin opens a hidden file and points the body parser at it, failure or writeOut turn a
 * broken body into an answer, destination gives the path the session checks with driveHolding, and
 * place either drops the hidden file or has the folder finish it under the image's name. A
 * non-empty temporary name means a hidden file still waits; abandon and place clear it.
 */
#include "frontend/control_page/file_transfer.h"

#include <utility>

#include <boost/beast/http/error.hpp>

namespace corvid::control {
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;

// An unreadable folder answers 409 with the folder's own message; list reports failure only
// through a non-empty error string.
Reply listImages(const Shared& shared) {
    if (auto refusal = noFolder(shared)) {
        return refusalReply(*refusal);
    }
    std::string error;
    const auto entries = shared.folder->list(error);
    if (!error.empty()) {
        return errorReply(409, error);
    }
    return imagesReply(entries, shared.tools);
}

// The body is judged before the folder is looked at, so a malformed request is refused alike
// whether or not a folder is set; then the folder, the create tool and the name are checked in
// turn.
Reply createImage(const Shared& shared, const std::string& body) {
    CreateRequest request;
    if (auto refusal = parseCreate(body, request)) {
        return refusalReply(*refusal);
    }
    if (auto refusal = noFolder(shared)) {
        return refusalReply(*refusal);
    }
    if (!shared.tools.createBlank) {
        return errorReply(501, "this program cannot create images");
    }
    const auto accepted = ImageFolder::acceptName(request.name);
    if (accepted.refusal) {
        return refusalReply(*accepted.refusal);
    }
    // Set inside the write callback from the file's size after createBlank, so the reply reports
    // what the tool produced.
    std::uint64_t bytes = 0;
    const auto refusal = shared.folder->write(accepted.name, false, [&](ImageFile& file) {
        auto refused = shared.tools.createBlank(file, request.geometry);
        bytes = file.size();
        return refused;
    });
    if (refusal) {
        return refusalReply(*refusal);
    }
    return createdReply(accepted.name, bytes, shared.tools);
}

Download download(const Shared& shared, const RouteMatch& match, bool keepAlive) {
    if (auto refusal = noFolder(shared)) {
        return {refusal, nullptr};
    }
    const auto accepted = ImageFolder::acceptName(match.name);
    if (accepted.refusal) {
        return {accepted.refusal, nullptr};
    }
    OpenedImage image = shared.folder->existing(accepted.name, true);
    if (image.refusal) {
        return {image.refusal, nullptr};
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
    return {std::nullopt, std::move(response)};
}

// Every drive with an image is checked and the last match wins; equivalent is given an error code,
// so a path that cannot be compared counts as no match instead of throwing.
std::optional<std::int32_t> driveHolding(SessionSide& side, const fs::path& path) {
    std::optional<std::int32_t> holding;
    for (const DriveState& state : side.control.drives()) {
        std::error_code code;
        if (state.image && fs::equivalent(state.path, path, code)) {
            holding = state.drive;
        }
    }
    return holding;
}

std::optional<Refusal> Upload::begin(const RouteMatch& match, std::string_view target,
                                     HeadParser& head) {
    if (auto refusal = noFolder(*shared)) {
        return refusal;
    }
    const auto accepted = ImageFolder::acceptName(match.name);
    if (accepted.refusal) {
        return accepted.refusal;
    }
    name = accepted.name;
    // Read from the target's query and kept for finish, which place calls later.
    overwrite = queryFlag(target, "overwrite");
    ImageFolder::Pending pending;
    if (auto refusal = shared->folder->begin(name, overwrite, pending)) {
        return refusal;
    }
    temporary = pending.temporary;
    // The head parser is moved into a file-body parser, so the body goes on from where the head
    // ended, capped at kUploadLimitBytes.
    parser.emplace(std::move(head));
    parser->body_limit(kUploadLimitBytes);
    beast::error_code error;
    parser->get().body().reset(BodyFile(std::move(pending.file)), error);
    return std::nullopt;
}

void Upload::abandon() {
    // Acts only while a hidden file is pending; clearing temporary makes later calls, the
    // destructor's included, do nothing.
    if (!temporary.empty() && shared->folder && parser) {
        ImageFolder::Pending pending{parser->get().body().file().take(), temporary};
        shared->folder->abandon(pending);
        temporary.clear();
    }
}

// Any other error yields nothing, and the caller closes without an answer.
std::optional<Refusal> Upload::failure(boost::system::error_code error) const {
    if (error == beast::errc::no_space_on_device) {
        return Refusal{507,
                       "cannot write image \"" + name + "\": the images folder's disk is full"};
    }
    if (error == beast::errc::io_error) {
        return Refusal{500, "cannot write image \"" + name + "\""};
    }
    return std::nullopt;
}

std::optional<Reply> Upload::writeOut(std::uint64_t& bytes) {
    BodyFile& file = parser->get().body().file();
    bytes = file.written();
    if (!file.flush()) {
        // The flush's cause is taken before abandon removes the file.
        const bool noSpace = lastErrorIsNoSpace();
        abandon();
        return errorReply(noSpace ? 507 : 500, "cannot write image \"" + name + "\"");
    }
    return std::nullopt;
}

fs::path Upload::destination() const {
    return shared->folder->pathOf(name);
}

Reply Upload::place(std::optional<std::int32_t> holding, std::uint64_t bytes) {
    if (holding) {
        abandon();
        return errorReply(409, "image \"" + name + "\" is mounted in drive " +
                                   std::to_string(*holding) + "; unmount it first");
    }
    // Temporary is cleared once the file leaves the parser, so the destructor's abandon does
    // nothing afterwards, whatever finish decides.
    ImageFolder::Pending pending{parser->get().body().file().take(), temporary};
    temporary.clear();
    if (auto refusal = shared->folder->finish(pending, name, overwrite)) {
        return refusalReply(*refusal);
    }
    return createdReply(name, bytes, shared->tools);
}

}  // namespace corvid::control
