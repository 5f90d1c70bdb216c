/*
 * Starts the control page. start checks the listen address, opens the images folder, reads or
 * generates the token, and binds the acceptor; any failure there returns a null page with a
 * one-line error, before the network thread exists. It then hands the folder, token, tools,
 * dispatch and executor to the listener and its connections through one Shared object, and ties
 * them to the drive control through SessionSide. The destructor takes things down in a set order:
 * session side first, then the network thread, then the live views.
 */
#include "frontend/control_page/control_page.h"

#include <fstream>
#include <ostream>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "frontend/control_page/control_rules.h"
#include "frontend/control_page/event_stream.h"
#include "frontend/control_page/listener.h"
#include "frontend/control_page/page_shared.h"
#include "platform/host_addresses.h"

namespace corvid {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace control;

namespace {

// Only the first line counts. Trailing CR, spaces and tabs and leading spaces and tabs are
// removed, so "  abc \r\n" yields "abc". An unreadable or blank file is an error.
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

// Sixteen draws of four hex digits each give a 64-character token, using only the low 16 bits of
// each draw.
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
    // The session side is cleared first, so work dispatched afterwards finds it dead. The views
    // are marked stopping and ended only after the network thread is joined, so no network handler
    // runs while that happens.
    parts->session->control.watchChanges({});
    parts->session->alive = false;
    parts->io.stop();
    if (parts->network.joinable()) {
        parts->network.join();
    }
    parts->shared->stopping = true;
    endViews(*parts->shared);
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
    // Only the exact spellings "localhost" and "LOCALHOST" are mapped to the IPv4 loopback; any
    // other name must parse as an IP address.
    const std::string addressText = options.address.empty() ? "127.0.0.1" : options.address;
    boost::system::error_code error;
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
    // A token file always wins. Otherwise a token is generated only for an address that
    // addressNeedsToken picks, and only a generated token is printed.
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
    // Each step runs only if the one before it succeeded, and the acceptor closes itself when a
    // failure returns early.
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
    // Read back from the socket, so that a requested port 0 reports the port the system chose.
    parts->port = acceptor.local_endpoint().port();
    parts->url = urlFor(address, parts->port);
    // tools is copied into the session side here, before shared->tools moves from it, so these two
    // lines cannot swap.
    parts->session = std::make_shared<SessionSide>(SessionSide{control, tools, &out, true, {}});
    shared->tools = std::move(tools);
    shared->dispatch = std::move(dispatch);
    shared->session = parts->session;
    shared->executor = parts->io.get_executor();
    parts->shared = shared;
    watchForViews(control, shared);
    parts->listener = std::make_shared<Listener>(parts->io, std::move(acceptor), shared);
    // The first accept is queued before the thread starts, and the work guard keeps run going even
    // when no accept is pending.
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
