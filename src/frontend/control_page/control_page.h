#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>

#include "core/session/drive_control.h"
#include "core/session/session_dispatch.h"
#include "frontend/control_page/image_tools.h"

namespace corvid {

struct ControlPageOptions {
    // An address to listen on; empty means 127.0.0.1. Any address but a loopback one needs
    // a token.
    std::string address;
    // 0 picks a free port.
    std::uint16_t port = 8080;
    // The only folder whose files can be mounted, created, uploaded or downloaded; empty
    // means none.
    std::filesystem::path imagesDir;
    // Holds the token on its first line; empty means one is generated when needed.
    std::filesystem::path tokenFile;
};

// The control page and its JSON API. The network runs on a thread of its own; whatever
// touches the drives is handed to the session's thread through `dispatch` and answered
// from there, so the serving session stays single-threaded and never waits on the page.
class ControlPage {
  public:
    struct Started {
        std::unique_ptr<ControlPage> page;
        // One line for the start-up error when page is null.
        std::string error;
    };

    // Listens, then prints "control page: http://ADDR:PORT/" to `out`, and the token when it
    // made one. `control` must outlive the page and is only used through `dispatch`.
    static Started start(const ControlPageOptions& options, DriveControl& control,
                         control::ImageTools tools, SessionDispatch dispatch, std::ostream& out);

    // Call on the session's thread: work it dispatched afterwards does nothing.
    ~ControlPage();
    ControlPage(const ControlPage&) = delete;
    ControlPage& operator=(const ControlPage&) = delete;

    std::uint16_t port() const;
    const std::string& url() const;

    struct Parts;

  private:
    explicit ControlPage(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts;
};

}  // namespace corvid
