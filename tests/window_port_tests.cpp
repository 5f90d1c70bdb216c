// The window's port choice over a pseudo-terminal, through the real serial backend.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include "core/protocol/packet.h"
#include "platform/qt/qt_line.h"
#include "pty_pair.h"
#include "window_fixture.h"

namespace corvid::testing {
namespace {

using namespace std::chrono_literals;

// Swaps the scripted device for a QtSerialPort opened on the follower side of a pseudo-terminal;
// the test holds the leader side as the far end and skips if no pty can be made.
class WindowPortTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (!pty.ok()) {
            GTEST_SKIP() << "no pseudo-terminal can be had here";
        }
        // Swapped after WindowTest::SetUp and before any open(), so the window uses the real line.
        services.device = &realLine;
        ptyName = QString::fromStdString(pty.followerPath());
    }

    // The line settings as the far end sees them.
    termios lineSettings() const {
        termios settings{};
        tcgetattr(pty.leaderFd(), &settings);
        return settings;
    }

    PtyPair pty;
    QtSerialPort realLine;
    QString ptyName;
};

TEST_F(WindowPortTest, TheSavedPortOpensConfiguredAndServes) {
    listed = {{ptyName, "pseudo-terminal"}};
    store("ComName", ptyName);
    // The test expects saved rate entry 7 to open at 9600 baud, 8 data bits, no parity, one stop
    // bit, and no flow control.
    store("BaudIndex", "7");
    open();
    EXPECT_EQ(list("ComPorts")->currentText(), ptyName);
    ASSERT_TRUE(realLine.isOpen());
    const termios settings = lineSettings();
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << "no parity, one stop bit";
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u) << "no XON/XOFF";

    // The controller asks for the status; the window's poller answers through the pty.
    const CommandPacket stat = CommandPacket::make("STAT", 0, 0);
    // The far end sends a STAT command; the window's poller must reply with the same STAT packet.
    pty.send({stat.bytes.begin(), stat.bytes.end()});
    QElapsedTimer waited;
    waited.start();
    std::vector<std::uint8_t> reply;
    // Ticks poll until the bytes have crossed the pty and the reply has come back.
    while (reply.empty() && waited.elapsed() < 4000) {
        form->Timer1Timer();
        reply = pty.receive(10, 20ms);
    }
    const CommandPacket expected = CommandPacket::make("STAT", 0, 0);
    EXPECT_EQ(reply, std::vector<std::uint8_t>(expected.bytes.begin(), expected.bytes.end()));
}

TEST_F(WindowPortTest, APortThatGoesAwayIsClosedWithoutAMessage) {
    listed = {{ptyName, ""}};
    store("ComName", ptyName);
    open();
    ASSERT_TRUE(realLine.isOpen());
    // Hanging up the far end makes the open port fail; events are processed so the port can notice
    // before each tick.
    pty.hangUp();
    QElapsedTimer waited;
    waited.start();
    while (realLine.isOpen() && waited.elapsed() < 4000) {
        QCoreApplication::processEvents();
        form->Timer1Timer();
    }
    EXPECT_FALSE(realLine.isOpen());
    EXPECT_TRUE(form->session().reconnecting()) << "it is opened again once it is back";
    // Further ticks with no port must stay silent: no port error box.
    for (int i = 0; i < 5; ++i) {
        form->Timer1Timer();  // polling on with no port: empty polls, nothing else
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.portErrors.empty());
}

TEST_F(WindowPortTest, ChangingTheRateReopensTheSamePort) {
    listed = {{ptyName, ""}};
    store("ComName", ptyName);
    open();
    QComboBox* rates = list("baudRates");
    // setCurrentIndex alone does not emit activated, which Qt emits only on user choice, so the
    // signal is emitted by hand; the test expects entry 6 to give 19200 baud.
    rates->setCurrentIndex(6);
    emit rates->activated(6);
    ASSERT_TRUE(realLine.isOpen());
    const termios settings = lineSettings();
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B19200));
    EXPECT_EQ(list("ComPorts")->currentText(), ptyName) << "the port list keeps its choice";
    form->Timer1Timer();
    EXPECT_TRUE(boxes.portErrors.empty());
}

// A saved port that does not exist opens nothing and stays silent at start-up, but choosing it by
// hand gives exactly one port error after the next ticks.
TEST_F(WindowPortTest, APortThatDoesNotExistIsSilentAtStartUpAndReportedWhenChosen) {
    const QString missing = QStringLiteral("/dev/corvid-no-such-port");
    listed = {{missing, ""}, {ptyName, ""}};
    store("ComName", missing);
    open();
    EXPECT_FALSE(realLine.isOpen());
    // No list entry is selected while the chosen port is not open.
    EXPECT_EQ(selectedEntry(*list("ComPorts")), -1);
    form->Timer1Timer();
    EXPECT_TRUE(boxes.portErrors.empty());

    QComboBox* ports = list("ComPorts");
    ports->setCurrentIndex(1);
    emit ports->activated(1);
    ASSERT_TRUE(realLine.isOpen());
    ports->setCurrentIndex(0);
    emit ports->activated(0);
    // Choosing the missing port closes the pty first, then records the missing name as the port.
    EXPECT_FALSE(realLine.isOpen()) << "the old port closes first";
    EXPECT_EQ(form->comName(), missing);
    EXPECT_EQ(selectedEntry(*ports), -1);
    form->Timer1Timer();
    form->Timer1Timer();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.portErrors,
              std::vector<QString>{"COM Port error. Baud rate may not be supported."});
}

// What the operator does: types into the port box and presses Return.
void typeAndReturn(QComboBox& ports, const QString& text) {
    // selectAll makes the typed text replace whatever the box held.
    ports.lineEdit()->selectAll();
    QTest::keyClicks(ports.lineEdit(), text);
    QTest::keyClick(ports.lineEdit(), Qt::Key_Return);
}

// The saved ttyUSB0 cannot be opened here, so only the typed pty path can account for an open
// line.
TEST_F(WindowPortTest, ATypedDevicePathThatIsNotListedOpensOnReturn) {
    listed = {{"ttyUSB0", ""}};
    store("ComName", "ttyUSB0");
    open();
    ASSERT_FALSE(realLine.isOpen());
    QComboBox* ports = list("ComPorts");
    typeAndReturn(*ports, ptyName);
    EXPECT_TRUE(realLine.isOpen()) << "the typed path, not the saved port";
    EXPECT_EQ(form->comName(), ptyName);
    // With no saved rate the test expects the port to open at 403200 baud, and the tooltip to
    // repeat the state text.
    EXPECT_EQ(form->portStateText(), ptyName + " open at 403200 baud");
    EXPECT_EQ(ports->toolTip(), form->portStateText());
    form->Timer1Timer();
    EXPECT_TRUE(boxes.portErrors.empty());

    // A rate chosen next reopens the typed port.
    QComboBox* rates = list("baudRates");
    // The new rate reopens the typed path, not the saved name.
    rates->setCurrentIndex(7);
    emit rates->activated(7);
    EXPECT_TRUE(realLine.isOpen());
    EXPECT_EQ(form->portStateText(), ptyName + " open at 9600 baud");
}

TEST_F(WindowPortTest, TheListDroppingDownOffersAPortMadeAfterStartUpAndKeepsTheTypedText) {
    listed = {{ptyName, ""}};
    store("ComName", ptyName);
    open();
    ASSERT_TRUE(realLine.isOpen());
    PtyPair later;
    ASSERT_TRUE(later.ok());
    const QString laterName = QString::fromStdString(later.followerPath());
    // The listing cannot probe the port in use, so the open one drops out of it.
    listed = {{laterName, "plugged in later"}};
    QComboBox* ports = list("ComPorts");
    // Marked modified, the typed text counts as not yet confirmed, and refilling the list must not
    // replace it.
    ports->lineEdit()->setText(QStringLiteral("ttyS"));
    ports->lineEdit()->setModified(true);
    ports->showPopup();
    ports->hidePopup();
    QStringList entries;
    for (int i = 0; i < ports->count(); ++i) {
        entries << ports->itemText(i);
    }
    EXPECT_EQ(entries, QStringList({laterName, ptyName}));
    EXPECT_EQ(ports->currentText(), "ttyS") << "the typed text stays";
    EXPECT_TRUE(ports->lineEdit()->isModified()) << "still to be confirmed";
    EXPECT_TRUE(realLine.isOpen()) << "refilling the list leaves the port open";

    ports->setCurrentIndex(0);
    emit ports->activated(0);
    EXPECT_TRUE(realLine.isOpen());
    EXPECT_EQ(form->comName(), laterName);
}

// The port box takes a network bridge's address as typed text, serves through it and
// remembers it like a port name. The test's own loopback listener plays the bridge.
TEST_F(WindowTest, ATypedNetworkAddressOpensServesAndIsRemembered) {
    // Binding to loopback with port 0 lets the system pick a free port, which getsockname then
    // writes back into address.
    const int bridge = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(bridge, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(bridge, 1), 0);
    ::getsockname(bridge, reinterpret_cast<sockaddr*>(&address), &size);
    const QString typed = QStringLiteral("tcp:127.0.0.1:%1").arg(ntohs(address.sin_port));

    // A QtLine replaces the scripted device, which this test, on plain WindowTest with no pty,
    // needs to reach the listener.
    QtLine line;
    services.device = &line;
    listed = {{"ttyUSB0", ""}};
    store("ComName", "ttyUSB0");
    open();
    typeAndReturn(*list("ComPorts"), typed);
    ASSERT_TRUE(line.isOpen()) << form->portStateText().toStdString();
    EXPECT_EQ(form->portStateText(), typed + " open at 403200 baud");
    // accept follows open: the listen backlog of 1 holds the window's connection until then.
    const int connection = ::accept(bridge, nullptr, nullptr);
    ASSERT_GE(connection, 0);

    const CommandPacket stat = CommandPacket::make("STAT", 0, 0);
    // The send must take the whole STAT packet in one call; the test expects it to be 10 bytes.
    ASSERT_EQ(::send(connection, stat.bytes.data(), stat.bytes.size(), 0), 10);
    std::array<std::uint8_t, 10> reply{};
    std::size_t got = 0;
    QElapsedTimer waited;
    waited.start();
    // Reads until 10 bytes have arrived or 4 seconds pass, ticking the timer once per round and
    // polling the socket for up to 20 ms.
    while (got < reply.size() && waited.elapsed() < 4000) {
        form->Timer1Timer();
        pollfd ready{connection, POLLIN, 0};
        if (::poll(&ready, 1, 20) > 0) {
            const ssize_t n = ::recv(connection, reply.data() + got, reply.size() - got, 0);
            got += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    EXPECT_EQ(reply, stat.bytes) << "the window answers through the connection";
    // Closing saves the typed address as ComName, as it would a port name.
    form->close();
    EXPECT_EQ(stored("ComName"), QVariant(typed));
    ::close(connection);
    ::close(bridge);
}

}  // namespace
}  // namespace corvid::testing
