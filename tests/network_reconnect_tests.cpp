// A lost network line is tried again from the session's loop without holding it up: the
// connection is made in the background and looked at on each try. The far end is a loopback
// listener of the test's own whose queue of waiting connections is full, so a connection to it
// stays pending as one to an unreachable bridge does. The time a connection may take is set to
// an hour: a retry that waited for it would never come back (the test's time-out), so each
// wake() returning is the loop turning. Beside it, the other ways a far end could hold the loop
// or the line: a bridge that floods it with telnet commands, an emulator that never speaks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "await.h"
#include "core/session/serving_session.h"
#include "platform/network_line.h"
#include "recorders.h"
#include "scripted_port.h"
#include "wire_bytes.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// A descriptor closed when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }

  private:
    int fd = -1;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A loopback listener that takes at most one waiting connection and accepts only when told.
class Listener {
  public:
    Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(fd.get(), 0) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    bool ok() const { return port != 0; }
    std::string name(const char* scheme) const {
        return std::string(scheme) + ":127.0.0.1:" + std::to_string(port);
    }

    // The next waiting connection, within `within`; an invalid one when none came.
    Fd accept(std::chrono::milliseconds within) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) {
            return Fd();
        }
        return Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    // Connects until the queue is full, so the next connection stays pending; false when the
    // system never let one stay pending.
    bool fill() {
        for (int i = 0; i < 16; ++i) {
            Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const sockaddr_in address = loopback(port);
            ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
            pollfd p{client.get(), POLLOUT, 0};
            const bool made = ::poll(&p, 1, 200) > 0;
            fillers.push_back(std::move(client));
            if (!made) {
                return true;
            }
        }
        return false;
    }
    // Takes every connection waiting and drops the fillers: the queue has room again.
    void drain() {
        while (accept(0ms).get() >= 0) {
        }
        fillers.clear();
    }

  private:
    Fd fd;
    std::uint16_t port = 0;
    std::vector<Fd> fillers;
};

// A connection to a loopback port; an invalid one when refused.
Fd connectTo(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Fd();
    }
    return fd;
}

// A loopback port nothing listens on now.
std::uint16_t freePort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// Up to `size` bytes that have arrived on `fd` within `within`.
testing::Bytes receiveFrom(const Fd& fd, std::size_t size, std::chrono::milliseconds within) {
    testing::Bytes got(size);
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) {
        return {};
    }
    const ssize_t n = ::recv(fd.get(), got.data(), got.size(), MSG_DONTWAIT);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
}

// True once the far end of `fd` has closed, within `within`.
bool closedByPeer(const Fd& fd, std::chrono::milliseconds within) {
    pollfd p{fd.get(), POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(within.count())) > 0 &&
           ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0;
}

class NetworkReconnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!listener.ok()) {
            GTEST_SKIP() << "no loopback port can be had here";
        }
        line.setClock([this] { return NetworkLine::Clock::time_point(clock.now()); });
        line.setReconnectTimeout(std::chrono::hours(1));
        session = std::make_unique<ServingSession>(
            line, display, events, [this] { return ServingSession::Time(clock.now()); });
    }

    // The session's wakes for the next `seconds` of the fake clock, a retry each second.
    void wakeFor(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1000ms);
            session->wake();
        }
    }

    bool traced(const std::string& line) const {
        return std::find(events.trace.begin(), events.trace.end(), line) != events.trace.end();
    }
    // How many of the line's notices hold `text`.
    std::size_t noticed(const std::string& text) const {
        return static_cast<std::size_t>(std::count_if(
            notices.begin(), notices.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    // Listens on a loopback port of its own; its name.
    std::string listenOn() {
        line.setNotice([this](const std::string& said) { notices.push_back(said); });
        const std::string name = "listen:127.0.0.1:" + std::to_string(listenPort);
        EXPECT_TRUE(session->openPort(name, 403200, FailureReport::Silent).ok());
        session->start();
        return name;
    }
    // An emulator connected and taken by the line.
    Fd emulator() {
        const std::size_t before = noticed("emulator connected from");
        Fd fd = connectTo(listenPort);
        EXPECT_GE(fd.get(), 0);
        EXPECT_TRUE(testing::awaitTrue(
            [&] {
                session->portReadable();
                return noticed("emulator connected from") > before;
            },
            5s));
        return fd;
    }
    // The session's wakes over the next `span` of the fake clock, as its loop would run them:
    // each at the time it asked for, none later than a second apart.
    void runFor(std::chrono::milliseconds span) {
        const auto end = clock.now() + span;
        while (clock.now() < end) {
            auto next = std::min<std::chrono::milliseconds>(end, clock.now() + 1000ms);
            if (const std::optional<ServingSession::Time> at = session->nextWakeAt()) {
                next = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*at),
                                  clock.now(), next);
            }
            clock.advanceTo(next);
            session->wake();
        }
    }

    std::uint16_t listenPort = freePort();
    std::vector<std::string> notices;

    Listener listener;
    FakeClock clock;
    NetworkLine line;
    testing::RecordingDisplay display;
    testing::RecordingEvents events;
    std::unique_ptr<ServingSession> session;
};

TEST_F(NetworkReconnectTest, ALostBridgeIsTriedAgainWithoutHoldingUpTheLoop) {
    const std::string name = listener.name("tcp");
    ASSERT_TRUE(session->openPort(name, 403200, FailureReport::Silent).ok());
    session->start();
    Fd bridge = listener.accept(5s);
    ASSERT_GE(bridge.get(), 0);

    // The bridge goes, and while it is away no connection to it can be made.
    bridge.reset();
    ASSERT_TRUE(testing::awaitTrue(
        [&] {
            session->portReadable();
            return session->reconnecting();
        },
        5s));
    ASSERT_TRUE(traced("port Lost " + name));
    if (!listener.fill()) {
        GTEST_SKIP() << "this system never keeps a loopback connection pending";
    }

    wakeFor(5);
    EXPECT_FALSE(session->portOpen()) << "no connection can be made yet";
    EXPECT_TRUE(session->reconnecting());
    ASSERT_TRUE(session->nextWakeAt().has_value()) << "the retries go on";
    EXPECT_LE(*session->nextWakeAt(), ServingSession::Time(clock.now() + 1000ms));

    // Back: once the attempt has had its time, a new one is made and served.
    listener.drain();
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(testing::awaitTrue(
        [&] {
            wakeFor(1);
            return session->portOpen();
        },
        5s));
    EXPECT_TRUE(traced("port Reopened " + name));
    EXPECT_FALSE(session->reconnecting());
    EXPECT_GE(listener.accept(5s).get(), 0) << "the connection the session made";
}

TEST_F(NetworkReconnectTest, ABridgeThatNeverAnswersTheComPortSettingsFailsOnTheClock) {
    const std::string name = listener.name("rfc2217");
    const PortOpenResult first = line.reopen(name, 403200);
    EXPECT_FALSE(first.ok());
    Fd bridge = listener.accept(5s);
    ASSERT_GE(bridge.get(), 0);

    // Connected now; the settings go out and their answer is waited for on the next tries.
    const PortOpenResult waiting = line.reopen(name, 403200);
    EXPECT_FALSE(waiting.ok());
    EXPECT_EQ(waiting.failure, PortOpenResult::Failure::Open) << waiting.reason;
    EXPECT_FALSE(line.isOpen());
    std::uint8_t firstByte = 0;
    pollfd p{bridge.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    ASSERT_EQ(::recv(bridge.get(), &firstByte, 1, 0), 1);
    EXPECT_EQ(firstByte, 0xFF) << "a telnet command: the COM-port option asked for";

    clock.advance(NetworkLine::kComPortAnswer);
    const PortOpenResult late = line.reopen(name, 403200);
    EXPECT_EQ(late.failure, PortOpenResult::Failure::Settings);
    EXPECT_NE(late.reason.find("did not answer"), std::string::npos) << late.reason;
    EXPECT_FALSE(line.isOpen());
}

TEST_F(NetworkReconnectTest, ARefusedRetryFailsWithTheSystemsReason) {
    // A port nothing listens on: the listener's, once it is closed.
    const std::string name = listener.name("tcp");
    listener = Listener();
    PortOpenResult result;
    ASSERT_TRUE(testing::awaitTrue(
        [&] {
            result = line.reopen(name, 403200);
            return result.refused;
        },
        5s))
        << result.reason;
    EXPECT_FALSE(result.reason.empty());
    EXPECT_FALSE(line.isOpen());
}

// An emulator that connects and never speaks a valid packet holds the line only until the
// idle limit (60 s by default): it is closed with one line saying so and the next is taken.
// One that speaks keeps the line however long it is quiet afterwards.
TEST_F(NetworkReconnectTest, AnEmulatorThatNeverSpeaksIsClosedAtTheIdleLimit) {
    listenOn();
    Fd silent = emulator();
    const auto connectedAt = clock.now();
    runFor(59s);
    EXPECT_FALSE(session->ticking()) << "the line has gone quiet";
    ASSERT_TRUE(session->nextWakeAt().has_value()) << "the loop at rest wakes for the limit";
    EXPECT_EQ(*session->nextWakeAt(), ServingSession::Time(connectedAt + 60s));
    EXPECT_FALSE(closedByPeer(silent, 0ms)) << "within the limit";
    EXPECT_EQ(noticed("closed"), 0u);
    runFor(2s);
    EXPECT_TRUE(closedByPeer(silent, 5s)) << "past the limit";
    EXPECT_EQ(noticed("no valid packet"), 1u) << ::testing::PrintToString(notices);

    Fd speaking = emulator();
    const testing::Bytes stat = testing::packetBytes("STAT", 0, 0);
    ASSERT_EQ(::send(speaking.get(), stat.data(), stat.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(stat.size()));
    ASSERT_TRUE(testing::awaitTrue(
        [&] {
            session->portReadable();
            session->tick();
            return receiveFrom(speaking, 10, 0ms).size() == 10;
        },
        5s))
        << "the STAT answered";
    runFor(10min);
    EXPECT_FALSE(closedByPeer(speaking, 0ms)) << "an emulator that has spoken stays";
    EXPECT_EQ(noticed("no valid packet"), 1u) << ::testing::PrintToString(notices);
    Fd second = connectTo(listenPort);
    EXPECT_TRUE(testing::awaitTrue(
        [&] {
            session->portReadable();
            return closedByPeer(second, 10ms);
        },
        5s))
        << "a second emulator is refused while one is connected";
    EXPECT_EQ(noticed("an emulator is connected already"), 1u);
}

// A bridge that floods the line with telnet commands alone (IAC NOP) keeps no turn of the
// loop: each takes a bounded part of the flood, and a packet behind its first part is served
// while the rest still waits in the system.
TEST_F(NetworkReconnectTest, ATelnetOnlyFloodLeavesTheSessionToItsOtherWork) {
    const std::string name = listener.name("rfc2217");
    EXPECT_FALSE(line.reopen(name, 403200).ok()) << "connecting in the background";
    Fd bridge = listener.accept(5s);
    ASSERT_GE(bridge.get(), 0);
    EXPECT_FALSE(line.reopen(name, 403200).ok()) << "the settings sent, their answer awaited";
    const testing::Bytes answers{TelnetLink::kIac, TelnetLink::kDo, TelnetLink::kComPort,
                                 TelnetLink::kIac, TelnetLink::kSb, TelnetLink::kComPort,
                                 TelnetLink::kServerReply + TelnetLink::kSetBaudRate,
                                 0x00, 0x06, 0x27, 0x00, TelnetLink::kIac, TelnetLink::kSe};
    ASSERT_EQ(::send(bridge.get(), answers.data(), answers.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(answers.size()));
    ASSERT_TRUE(testing::awaitTrue([&] { return line.reopen(name, 403200).ok(); }, 5s));
    session->start();
    receiveFrom(bridge, 4096, 100ms);  // the telnet requests and the settings

    // 64 KiB of NOP, a "STAT", then NOP for as long as the system takes them.
    testing::Bytes nops(64 * 1024);
    for (std::size_t i = 0; i < nops.size(); i += 2) {
        nops[i] = TelnetLink::kIac;
        nops[i + 1] = 241;  // NOP
    }
    using testing::operator+;
    const testing::Bytes flood = nops + testing::packetBytes("STAT", 0, 0);
    ASSERT_EQ(::send(bridge.get(), flood.data(), flood.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(flood.size()));
    std::size_t behind = 0;
    for (ssize_t n = 0; n >= 0; behind += static_cast<std::size_t>(std::max<ssize_t>(n, 0))) {
        n = ::send(bridge.get(), nops.data(), nops.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ASSERT_GT(behind, nops.size()) << "the system holds more than the first part";

    int turns = 0;
    bool answered = false;
    while (!answered && turns < 10000) {
        ++turns;
        session->portReadable();
        session->tick();
        const testing::Bytes reply = receiveFrom(bridge, 10, 0ms);
        answered = reply.size() == 10 && reply[0] == 'S' && reply[1] == 'T';
    }
    int waiting = 0;
    ::ioctl(static_cast<int>(line.connection().native()), FIONREAD, &waiting);
    EXPECT_TRUE(answered);
    EXPECT_GT(turns, 1) << "the flood before the STAT took more than one turn";
    EXPECT_GT(waiting, 0) << "the STAT was served only once the whole flood had been taken";
}

}  // namespace
}  // namespace corvid
