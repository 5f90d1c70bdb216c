#pragma once

// The images folder over HTTP: images listed, created, downloaded from the open file and
// uploaded into a hidden file that becomes the image once whole. On the network's thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "frontend/control_page/api_replies.h"
#include "frontend/control_page/http_answers.h"
#include "frontend/control_page/page_shared.h"
#include "frontend/control_page/request_head.h"

namespace corvid::control {

Reply listImages(const Shared& shared);
Reply createImage(const Shared& shared, const std::string& body);

// The image named by the route, ready to stream from its open file; or why it is not.
struct Download {
    std::optional<Refusal> refusal;
    std::shared_ptr<boost::beast::http::response<FileBody>> response;
};
Download download(const Shared& shared, const RouteMatch& match, bool keepAlive);

// Which drive has the image at `path` mounted, asked on the session's thread: an image is
// never replaced under a drive.
std::optional<std::int32_t> driveHolding(SessionSide& side, const std::filesystem::path& path);

// One upload in progress: its body goes straight into a hidden file of the folder, which is
// removed if the upload fails or is cut off.
class Upload {
  public:
    explicit Upload(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
    ~Upload() { abandon(); }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    // Opens the hidden file for the image the route names; the parser goes on from `head`.
    std::optional<Refusal> begin(const RouteMatch& match, std::string_view target,
                                 HeadParser& head);
    bool active() const { return parser.has_value(); }
    boost::beast::http::request_parser<FileBody>& request() { return *parser; }
    // Once its answer is out, the connection reads the next request.
    void reset() { parser.reset(); }

    // The file goes, with nothing left of it.
    void abandon();
    // Why a read of the body failed, when the client is owed an answer (the file is gone).
    std::optional<Refusal> failure(boost::system::error_code error) const;
    // Once the body is in: the answer when writing it out failed (the file is gone).
    std::optional<Reply> writeOut(std::uint64_t& bytes);
    // Where the image will be, for driveHolding.
    std::filesystem::path destination() const;
    // Puts the file in the image's place unless a drive holds that image.
    Reply place(std::optional<std::int32_t> holding, std::uint64_t bytes);

  private:
    std::shared_ptr<Shared> shared;
    std::optional<boost::beast::http::request_parser<FileBody>> parser;
    std::string name;
    std::string temporary;
    bool overwrite = false;
};

}  // namespace corvid::control
