/*
 * Starts and stops the console server's control page. start copies the listen address, port,
 * images folder and optional token file from the server options, starts the page with the core
 * image tools and the session dispatch, and keeps what comes back; stop destroys the held page.
 */
#include "frontend/console/page_launcher.h"

#include <iostream>

#include "core/images/remembered_mounts.h"
#include "frontend/control_page/control_page.h"
#include "frontend/control_page/core_image_tools.h"

namespace corvid {

ConsolePageLauncher::ConsolePageLauncher() = default;

ConsolePageLauncher::~ConsolePageLauncher() = default;

bool ConsolePageLauncher::start(const ServerOptions& options, DriveControl& drives,
                                SessionDispatch dispatch, std::string& error) {
    ControlPageOptions wanted;
    wanted.address = options.controlAddress;
    wanted.port = options.controlPort;
    wanted.imagesDir = pathFromUtf8(options.imagesDir);
    if (options.controlTokenFile) {
        wanted.tokenFile = pathFromUtf8(*options.controlTokenFile);
    }
    ControlPage::Started started = ControlPage::start(wanted, drives, control::coreImageTools(),
                                                      std::move(dispatch), std::cout);
    std::cout.flush();
    error = std::move(started.error);
    page = std::move(started.page);
    // A null page means the start failed, and error then holds its one-line reason.
    return page != nullptr;
}

void ConsolePageLauncher::stop() {
    page.reset();
}

}  // namespace corvid
