#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/line_address.h"
#include "core/protocol/serial_device.h"
#include "core/protocol/telnet_link.h"
#include "platform/net_socket.h"

namespace corvid {

// The serial line carried over TCP, for the names a serial port cannot have:
//
//   - "tcp:HOST:PORT": a bridge that passes bytes raw (ser2net in raw mode, a Wi-Fi serial
//     module). A connection that closes or fails is a lost port, tried again by the session.
//   - "rfc2217:HOST:PORT": a bridge that speaks telnet's COM-port option; open() sets its
//     UART to the rate asked, 8N1, no flow control, DTR and RTS off, and waits for it to say
//     so.
//   - "listen:ADDR:PORT": waits for an emulator to connect, one connection at a time. While
//     none is connected the line is open and quiet; one that goes away is waited for again.
//
// Received bytes are held in an input queue, as a serial driver's would be, with room for two
// whole track blocks and their requests; what overruns it is dropped, as a UART without flow
// control drops it, so that a close or a reset behind a flood is seen at once and the bytes
// still queued go with the connection. Nothing is allocated per read or write. The front end
// watches the two sockets for arrivals and calls pump() when either is readable.
//
// open() waits for the connection (and the bridge's answer) within its bounds: it is the
// operator's own choice, answered with what went wrong. reopen(), the session's retry of a
// lost line, never waits: the connection is made in the background and looked at on each try,
// so a bridge that cannot be reached holds up nothing else the loop does.
class NetworkLine final : public SerialDevice {
  public:
    using Notice = std::function<void(const std::string& line)>;

    // True for the names this line opens rather than a serial port.
    static bool handles(std::string_view name);

    PortOpenResult open(const std::string& name, std::int32_t baudRate) override;
    PortOpenResult reopen(const std::string& name, std::int32_t baudRate) override;
    void close() override;
    bool lost() override;

    void setIdleLimit(std::chrono::seconds limit) override { idleLimit = limit; }
    void heardPacket() override { spoken = true; }
    std::optional<std::chrono::milliseconds> dueIn() const override;

    bool isOpen() const override { return opened; }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override;
    std::size_t readWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) override;
    void write(std::span<const std::uint8_t> data) override;

    // Takes what the sockets hold: a connection waiting (listening), received bytes (into the
    // input queue, telnet commands answered; at most kBytesPerTurn), a closed connection. What
    // is left keeps the socket readable for the next call. True when the session has something
    // new: bytes, or a connection taken or gone.
    bool pump();

    // The sockets to watch; either may be invalid. They change when a connection is taken or
    // goes, and then the handler from setSocketsChanged() is called.
    const NetSocket& listener() const { return listening; }
    const NetSocket& connection() const { return connected; }
    void setSocketsChanged(std::function<void()> handler) { socketsChanged = std::move(handler); }
    // Lines for the operator: a connection taken, refused or gone (listening).
    void setNotice(Notice handler) { notice = std::move(handler); }

    // The input queue is full: what comes now is dropped until the poller reads.
    bool inputFull() const { return queuedBytes == input.size(); }
    LineKind kind() const { return address.kind; }

    // The most one pump() takes from the connection: telnet commands never fill the input
    // queue, so a bridge that sends nothing else would otherwise hold the loop for as long as
    // it goes on, and the rest waits in the system for the next turn.
    static constexpr std::size_t kBytesPerTurn = 16 * 1024;

    // How long an emulator that has connected may go without a valid packet (listening).
    static constexpr std::chrono::seconds kIdleLimit{60};

    // How long a connection or the bridge's answer to the COM-port settings may take.
    static constexpr std::chrono::milliseconds kConnectTimeout{1000};
    static constexpr std::chrono::milliseconds kComPortAnswer{1000};

    // The clock reopen() measures its attempts by, and how long one may take before it is
    // begun again (a bridge that has come back answers a new attempt at once): the tests' own.
    using Clock = std::chrono::steady_clock;
    void setClock(std::function<Clock::time_point()> clock) { now = std::move(clock); }
    void setReconnectTimeout(std::chrono::milliseconds timeout) { reconnectTimeout = timeout; }

  private:
    PortOpenResult connectTo(std::int32_t baudRate);
    PortOpenResult awaitComPort(std::int32_t baudRate);
    // What the bridge's answers so far make of the settings asked; none while it may still
    // answer.
    std::optional<PortOpenResult> comPortOutcome(std::int32_t baudRate, bool timeUp) const;
    // Begins a connection or looks at the one being made, without waiting; the result while
    // none is made.
    std::optional<PortOpenResult> advanceReconnect(std::int32_t baudRate);
    void beginLine(std::int32_t baudRate);
    PortOpenResult stillConnecting() const;
    void accept();
    // Takes the connection waiting once the line is free, or refuses it once the one served
    // has been read up to now.
    void settleWaiting();
    void refuse(const std::string& from) const;
    // Closes a connection that has spoken no valid packet within the idle limit.
    void closeIfIdle();
    // Forgets the connection and what it left queued.
    void dropConnection();
    // Receives for one turn of the caller's loop, at most kBytesPerTurn as they came over the
    // connection; true when data bytes were gained or the connection went.
    bool receiveTurn();
    // Receives once: the bytes taken from the connection, telnet commands included; 0 when
    // nothing more is there now.
    std::size_t receiveOnce(bool& gained);
    // Queues what fits of bytes received; the rest is dropped, said once a connection.
    std::size_t keep(std::span<const std::uint8_t> bytes);
    void connectionGone(const std::string& why);
    void sendTelnetAnswers();
    bool sendRaw(std::span<const std::uint8_t> data);
    std::size_t takeQueued(std::span<std::uint8_t> buf);
    void say(const std::string& line) const;
    void changed() const;

    LineAddress address;
    NetSocket listening;
    NetSocket connected;
    std::string peer;
    // A connection come while one is served, until that one is read up to now (listening).
    NetSocket next;
    std::string nextPeer;
    // The last turn read all the connection held.
    bool caughtUp = false;
    // When the emulator connected, and whether it has sent a valid packet since.
    Clock::time_point connectedAt{};
    bool spoken = false;
    std::chrono::seconds idleLimit = kIdleLimit;
    bool opened = false;
    bool failed = false;
    // Counts connections taken and gone, so pump() can tell the session of either.
    std::uint32_t connectionChanges = 0;
    TelnetLink telnet;
    // A ring of received bytes.
    std::array<std::uint8_t, 16 * 1024> input{};
    // Bytes of this connection were dropped: said once.
    bool overrun = false;
    std::size_t head = 0;
    std::size_t queuedBytes = 0;
    std::array<std::uint8_t, 1024> scratch{};
    std::array<std::uint8_t, 1024> escaped{};
    std::function<void()> socketsChanged;
    Notice notice;
    // reopen()'s connection in the making, for the name it was asked for.
    PendingConnect reconnecting;
    std::string reconnectName;
    Clock::time_point attemptBegan{};
    Clock::time_point settingsSent{};
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::chrono::milliseconds reconnectTimeout = kConnectTimeout;
};

}  // namespace corvid
