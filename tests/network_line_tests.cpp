// The server over TCP, end to end: through a real serial-to-network bridge (Debian's ser2net,
// started by each test with a configuration of its own that maps the test's pseudo-terminal to
// a loopback port, raw or RFC 2217), and listening for an emulator (the project's controller
// connecting over TCP). The test plays the controller on the pseudo-terminal's leader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <thread>

#include "await.h"
#include "server_process_fixture.h"

namespace corvid {
namespace {

using namespace testing;

const char* const kController = CORVID_CONTROLLER_BIN;

// ser2net where Debian puts it, or anywhere on PATH; empty when it is not installed.
std::string findSer2net() {
    std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/usr/local/sbin"};
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        for (std::size_t at = 0, next = 0; at <= all.size(); at = next + 1) {
            next = std::min(all.find(':', at), all.size());
            dirs.push_back(all.substr(at, next - at));
        }
    }
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/ser2net";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// A loopback TCP port nothing listens on now.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A connection to a loopback port, closed when it goes; -1 when refused.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd >= 0; }
    // True once the far end has closed the connection, within `within`.
    bool closedByPeer(std::chrono::milliseconds within) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) {
            return false;
        }
        char byte = 0;
        return ::recv(fd, &byte, 1, 0) == 0;
    }

    // Sends bytes of no packet as fast as the server takes them, until `within` has passed or
    // the system has held them for 200 ms (every buffer on the way full); the bytes sent.
    std::size_t flood(std::chrono::milliseconds within) const {
        std::array<std::uint8_t, 4096> noise{};
        std::uint32_t seed = 12345;
        for (std::uint8_t& byte : noise) {
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<std::uint8_t>(seed >> 16);
        }
        const auto deadline = std::chrono::steady_clock::now() + within;
        std::size_t sent = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) <= 0) {
                break;
            }
            const ssize_t n = ::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0 && errno != EAGAIN) {
                break;
            }
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return sent;
    }
    // Closes with a reset instead of an orderly end, as a program killed mid-send may.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        fd = -1;
    }

  private:
    int fd = -1;
};

// Waits until something accepts on the loopback port.
bool acceptsWithin(std::uint16_t port, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Client(port).connected()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// One ser2net with the connections the test writes, on loopback ports only.
class Bridge {
  public:
    Bridge(const std::string& program, const std::filesystem::path& folder,
           const std::string& connections)
        : program(program), config(folder / "ser2net.yaml"), pidFile(folder / "ser2net.pid") {
        std::ofstream(config) << "%YAML 1.1\n---\n" << connections;
    }
    // Starts it and waits until `port` accepts.
    std::unique_ptr<ChildProcess> start(const std::filesystem::path& logDir, std::uint16_t port) {
        std::filesystem::create_directories(logDir);
        auto child = std::make_unique<ChildProcess>(
            std::vector<std::string>{program, "-n", "-d", "-c", config.string(), "-P",
                                     pidFile.string()},
            logDir);
        EXPECT_TRUE(acceptsWithin(port, kStartWithin)) << "ser2net: " << child->err();
        return child;
    }

  private:
    std::string program;
    std::filesystem::path config;
    std::filesystem::path pidFile;
};

class NetworkLineTest : public ServerProcessTest {
  protected:
    void SetUp() override {
        ServerProcessTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ser2net = findSer2net();
        if (ser2net.empty()) {
            GTEST_SKIP() << "ser2net is not installed (Debian package ser2net; tools/setup.sh "
                            "installs it for the tests)";
        }
    }

    // A connection from a loopback port to the test's pseudo-terminal: "raw" or
    // "telnet(rfc2217)", the device opened at `deviceRate` 8N1.
    std::string connection(const std::string& name, const std::string& accepter, std::uint16_t port,
                           int deviceRate, const std::string& options = {}) {
        return "connection: &" + name + "\n    accepter: " + accepter + "tcp,127.0.0.1," +
               std::to_string(port) + "\n    enable: on\n" + options + "    connector: serialdev," +
               pty.followerPath() + "," + std::to_string(deviceRate) + "n81,local\n";
    }
    std::unique_ptr<ChildProcess> startBridge(const std::string& connections, std::uint16_t port) {
        bridge = std::make_unique<Bridge>(ser2net, dir.path(), connections);
        return bridge->start(logs.path() / ("ser2net" + std::to_string(++bridgeRuns)), port);
    }

    // The bridge opens its serial side only once a connection comes, and may drop what waited
    // on the line before: a "STAT" is sent until one is answered, then the line drained.
    void awaitServed(ChildProcess& server) const {
        const auto deadline = std::chrono::steady_clock::now() + kStartWithin;
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            pty.send(packetBytes("STAT", 0, 0));
            const Bytes reply = pty.receive(10, 500ms);
            answered = reply.size() == 10 && reply[0] == 'S' && reply[1] == 'T';
        }
        ASSERT_TRUE(answered) << "no \"STAT\" answered through the bridge; " << server.err();
        pty.receive(64, 300ms);  // the answers to any earlier tries
    }

    // "STAT", "READ" and "WRIT" byte for byte through whatever carries the line; `track`
    // holds every byte value, 0xFF (telnet's IAC) included, many times over.
    void exchangeEverything(const std::filesystem::path& image, int trackLen) const {
        pty.send(packetBytes("STAT", 0, 0));
        EXPECT_EQ(pty.receive(10, kReplyWithin), packetBytes("STAT", 0, 0x0001));

        pty.send(trackPacket("READ", 0, 5, trackLen));
        const Bytes expected = blockOf(slice(image, 5u * trackLen, trackLen));
        EXPECT_EQ(pty.receive(expected.size(), kReplyWithin), expected) << "READ through";

        Bytes track(static_cast<std::size_t>(trackLen));
        for (std::size_t i = 0; i < track.size(); ++i) {
            track[i] = i % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(i * 7);
        }
        EXPECT_EQ(writeTrack(pty, 0, 9, track), packetBytes("WSTA", 0, 0)) << "WRIT through";
        EXPECT_EQ(slice(image, 9u * trackLen, trackLen), track) << "the image holds the track";
    }

    std::string ser2net;
    std::unique_ptr<Bridge> bridge;
    int bridgeRuns = 0;
};

TEST_F(NetworkLineTest, ARawBridgeCarriesEveryExchangeAndComesBackAfterGoingAway) {
    const std::uint16_t port = freeLoopbackPort();
    const std::string connections = connection("raw", "", port, 460800);
    auto ser = startBridge(connections, port);
    const auto image = dir.makeImage("d0.dsk", 77 * 4384);
    const std::string line = "tcp:127.0.0.1:" + std::to_string(port);
    auto server = serve(line, {"--baud", "460800", "--drive", "0=" + image.string()});
    awaitServed(*server);
    exchangeEverything(image, 4384);

    // The bridge goes away: a lost port, said once, tried again every second.
    ser->signal(SIGTERM);
    EXPECT_TRUE(ser->wait(kExitWithin).has_value());
    EXPECT_TRUE(server->awaitErr(line + " lost, waiting for it to return", kReplyWithin))
        << server->err();
    std::this_thread::sleep_for(kPortAwayFor);
    EXPECT_EQ(server->err().find(line + " back, "), std::string::npos);

    ser = startBridge(connections, port);
    EXPECT_TRUE(server->awaitErr(line + " back, open at ", kBackWithin)) << server->err();
    awaitServed(*server);
    exchangeEverything(image, 4384);
    const std::string err = server->err();
    EXPECT_EQ(err.find(" lost, ", err.find(" lost, ") + 1), std::string::npos)
        << "the loss is said once: " << err;
    stopServer(*server);
}

TEST_F(NetworkLineTest, Rfc2217SetsTheBridgesLineAndPassesIacBothWays) {
    const std::uint16_t port = freeLoopbackPort();
    // The bridge's own setting is 9600: only the server's request makes it 460800.
    auto ser = startBridge(connection("rfc", "telnet(rfc2217),", port, 9600), port);
    const auto image = dir.makeImage("d0.dsk", 77 * 4384);
    auto server = serve("rfc2217:127.0.0.1:" + std::to_string(port),
                        {"--baud", "460800", "--drive", "0=" + image.string()});
    awaitServed(*server);

    const int follower = ::open(pty.followerPath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(follower, 0);
    termios settings{};
    ASSERT_EQ(::tcgetattr(follower, &settings), 0);
    ::close(follower);
    EXPECT_EQ(::cfgetospeed(&settings), speed_t{B460800}) << "the rate set through RFC 2217";
    EXPECT_EQ(settings.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t{0}) << "no parity, 1 stop";

    exchangeEverything(image, 4384);
    stopServer(*server);
}

TEST_F(NetworkLineTest, Rfc2217ToARawBridgeIsRefusedInOneLine) {
    const std::uint16_t port = freeLoopbackPort();
    auto ser = startBridge(connection("raw", "", port, 9600), port);
    auto server = run({"--headless", "--port", "rfc2217:127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(server->wait(kStartWithin), std::optional<int>(1));
    EXPECT_NE(server->err().find("did not answer the COM-port settings (RFC 2217)"),
              std::string::npos)
        << server->err();
}

// The check of a line through the bridge: what it says for each thing the line may carry.
TEST_F(NetworkLineTest, CheckPortSaysWhatTheBridgeCarries) {
    struct Row {
        const char* what;
        bool banner;
        Bytes talk;  // sent on the line every 50 ms during the check
        int exitCode;
        std::vector<std::string> said;
    };
    const Bytes stat = packetBytes("STAT", 0, 0);
    const std::vector<Row> rows = {
        {"packets", false, stat, 0, {"ok: connected to 127.0.0.1:", "\"STAT\" every"}},
        {"ser2net's banner",
         true,
         stat,
         1,
         {"the bridge sends text as a connection opens: \"ser2net port",
          "remove \"banner: *banner\""}},
        {"garbage", false, Bytes{0xF0, 0x13, 0x0F, 0x77, 0x01}, 1, {"garbage at 403200 baud"}},
    };
    for (const Row& row : rows) {
        const std::uint16_t port = freeLoopbackPort();
        const std::string options =
            row.banner ? "    options:\n      banner: \"\\r\\nser2net port \\\\p device \\\\d "
                         "[\\\\B] (Debian GNU/Linux)\\r\\n\\r\\n\"\n"
                       : "";
        auto ser = startBridge(connection("c", "", port, 9600, options), port);
        std::atomic<bool> stop{false};
        std::thread talker([&] {
            while (!stop) {
                pty.send(row.talk);
                std::this_thread::sleep_for(50ms);
            }
        });
        auto check = run({"--check-port", "tcp:127.0.0.1:" + std::to_string(port)});
        const std::optional<int> code = check->wait(15s);
        stop = true;
        talker.join();
        const std::string out = check->out();
        EXPECT_EQ(code, std::optional<int>(row.exitCode)) << row.what << "\n" << out;
        for (const std::string& text : row.said) {
            EXPECT_NE(out.find(text), std::string::npos) << row.what << ": " << text << "\n" << out;
        }
        ser->signal(SIGTERM);
        ser->wait(kExitWithin);
        pty.receive(1 << 16, 100ms);
    }

    auto refused = run({"--check-port", "tcp:127.0.0.1:" + std::to_string(freeLoopbackPort())});
    EXPECT_EQ(refused->wait(kExitWithin), std::optional<int>(1));
    EXPECT_NE(refused->out().find("refused: nothing listens at 127.0.0.1:"), std::string::npos)
        << refused->out();
}

// An emulator connects to the server: the project's controller over TCP, in both receive
// modes.
class ListenTest : public ReceiveModeTest {
  protected:
    std::unique_ptr<ChildProcess> listen(std::uint16_t port, std::vector<std::string> args) {
        args.insert(args.begin(), {"--headless", "--listen", std::to_string(port)});
        args.insert(args.end(), serverExtras.begin(), serverExtras.end());
        auto server = run(args);
        const std::optional<std::string> started =
            server->awaitOutLine("corvid-server ", kStartWithin);
        EXPECT_TRUE(started && started->find("waiting for an emulator on 127.0.0.1:" +
                                             std::to_string(port)) != std::string::npos)
            << started.value_or("none") << "; " << server->err();
        return server;
    }
    // The controller program over TCP; its exit code.
    std::optional<int> control(std::uint16_t port, std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", "tcp:127.0.0.1:" + std::to_string(port)});
        auto controller = run(args, {}, kController);
        const std::optional<int> code = controller->wait(15s);
        lastOut = controller->out() + controller->err();
        return code;
    }
    std::string lastOut;
};

INSTANTIATE_TEST_SUITE_P(Receive, ListenTest, ::testing::ValuesIn(kReceiveModes),
                         nameOfReceiveMode);

TEST_P(ListenTest, TheControllerServesItselfOverTcpOneConnectionAtATime) {
    const std::uint16_t port = freeLoopbackPort();
    const auto image = dir.makeImage("d0.dsk", 77 * 4384);
    auto server = listen(port, {"--drive", "0=" + image.string(), "--trace"});
    EXPECT_EQ(server->err().find("warning"), std::string::npos)
        << "loopback needs no warning: " << server->err();

    EXPECT_EQ(control(port, {"stat"}), std::optional<int>(0)) << lastOut;
    EXPECT_NE(lastOut.find("loaded drives: 0"), std::string::npos) << lastOut;

    const Bytes track = freshTrack(4384, 17);
    const auto in = dir.makeFile("in.bin", track);
    EXPECT_EQ(control(port, {"write", "0", "12", "4384", "-i", in.string()}), std::optional<int>(0))
        << lastOut;
    EXPECT_EQ(slice(image, 12u * 4384, 4384), track);
    const auto out = dir.path() / "out.bin";
    EXPECT_EQ(control(port, {"read", "0", "12", "4384", "-o", out.string()}), std::optional<int>(0))
        << lastOut;
    EXPECT_EQ(readWholeFile(out), track);
    EXPECT_TRUE(server->awaitErr("emulator connected from 127.0.0.1:", kReplyWithin, 3));

    // While one emulator is connected, a second is closed at once and said on the console.
    {
        Client first(port);
        ASSERT_TRUE(first.connected());
        EXPECT_TRUE(server->awaitErr("emulator connected from", kReplyWithin, 4));
        Client second(port);
        ASSERT_TRUE(second.connected()) << "taken by the system, then closed by the server";
        EXPECT_TRUE(second.closedByPeer(kReplyWithin));
        EXPECT_TRUE(server->awaitErr("closed: an emulator is connected already", kReplyWithin))
            << server->err();
    }
    // The first has gone: the next one is served.
    EXPECT_EQ(control(port, {"stat"}), std::optional<int>(0)) << lastOut << server->err();
    stopServer(*server);
}

// An emulator that floods the line and goes leaves nothing behind it: its close (or reset) is
// seen at once, the bytes it left queued are dropped with it, and the next one is taken.
TEST_P(ListenTest, AFloodThenCloseLeavesTheLineToTheNextEmulatorWithinASecond) {
    const std::uint16_t port = freeLoopbackPort();
    auto server = listen(port, {"--trace"});
    std::size_t connects = 0;
    for (const bool resets : {false, true}) {
        SCOPED_TRACE(resets ? "reset" : "orderly close");
        {
            Client flooder(port);
            ASSERT_TRUE(flooder.connected());
            EXPECT_TRUE(server->awaitErr("emulator connected from", kReplyWithin, ++connects));
            EXPECT_GT(flooder.flood(1s), std::size_t{64} * 1024) << "more than any queue holds";
            if (resets) {
                flooder.reset();
            }
        }
        Client next(port);
        ASSERT_TRUE(next.connected());
        EXPECT_TRUE(server->awaitErr("emulator connected from", 1s, ++connects))
            << "the next emulator waits behind the flood: " << server->err();
        EXPECT_FALSE(server->awaitErr("an emulator is connected already", 0ms)) << server->err();
    }
    // The last one has gone: a real exchange is served.
    EXPECT_EQ(control(port, {"stat"}), std::optional<int>(0)) << lastOut << server->err();
    stopServer(*server);
}

TEST_F(ServerProcessTest, AListenPortTakenByAnotherProgramIsOneLine) {
    const std::uint16_t port = freeLoopbackPort();
    // Taken by another listener: the server says so and exits 1.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    auto busy = run({"--headless", "--listen", std::to_string(port)});
    EXPECT_EQ(busy->wait(kStartWithin), std::optional<int>(1));
    EXPECT_NE(busy->err().find("Cannot open port \"listen:127.0.0.1:" + std::to_string(port) +
                               "\": Address already in use"),
              std::string::npos)
        << busy->err();
    ::close(holder);
}

}  // namespace
}  // namespace corvid
