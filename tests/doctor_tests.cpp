// The port doctor: its verdicts as tables, the whole check on a scripted device whose every
// rate hears what the test says, and the Linux facts from a made-up /dev, /sys and /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/doctor/check_port.h"
#include "app/doctor/verdicts.h"
#include "core/protocol/packet.h"
#include "platform/display_check.h"
#include "platform/port_facts.h"
#include "scripted_device.h"

namespace corvid {
namespace {

using std::chrono::milliseconds;

// Puts a newline after every line, the last included, so a search can match text that spans two
// lines or must end at a line end, such as "note:   /dev/ttyACM0\n" below; an empty list gives an
// empty string.
std::string joinedLines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    return all;
}

// The doctor's clock is the scripted line's: its waits move it, so listening for seconds costs
// none.
class HandClock final : public DoctorClock {
  public:
    // Reads the same fake clock the scripted port advances on its waits, so the time a run takes
    // is exactly the sum of the doctor's waits, e.g. 12000 ms in the scan test.
    milliseconds now() override { return fake.now(); }
    testing::FakeClock fake;
};

// What the line carries at one rate.
enum class Hears : std::uint8_t { Packets, Garbage, Silence, Echo, BrokenEcho, Banner, BannerOnly };

// ser2net's banner as Debian's own configuration sends it.
constexpr std::string_view kSer2netBanner =
    "\r\nser2net port tcp,4000 device serialdev, /dev/ttyUSB0, 403200n81,local [403200N81] "
    "(Debian GNU/Linux)\r\n\r\n";

// A scripted line that, at each rate it is opened at, carries what the test says.
class RateScriptedLine {
  public:
    // Rates missing from byRate fall back to otherwise. Both callbacks capture this, so the object
    // has to stay where it was built for as long as the device can call them.
    RateScriptedLine(std::map<std::int32_t, Hears> byRate, Hears otherwise)
        : byRate(std::move(byRate)), otherwise(otherwise) {
        // Every open re-scripts the line for its own rate; every write may be echoed, depending on
        // what that open chose.
        device.onOpen = [this](const testing::ScriptedDevice::Open& open) { carry(open.baudRate); };
        device.onWrite = [this](std::span<const std::uint8_t> data) { answer(data); };
    }

    // The baud rate of every open, in order.
    std::vector<std::int32_t> openedRates() const {
        // Taken from the device's record of opens, in the order they happened, so a test can check
        // which rates were tried and that none was tried twice.
        std::vector<std::int32_t> rates;
        for (const testing::ScriptedDevice::Open& open : device.opens) {
            rates.push_back(open.baudRate);
        }
        return rates;
    }

    // Declared before port, and members are built in declaration order, so port gets a fake clock
    // that already exists.
    HandClock clock;
    testing::ScriptedPort port{clock.fake};
    testing::ScriptedDevice device{port};

  private:
    // Runs on each open: it chooses what this rate carries and queues all its bytes at once, timed
    // from the moment of opening.
    void carry(std::int32_t baudRate) {
        // Drops bytes still queued from the previous open, so one rate never hears what was
        // scripted for another.
        port.dropQueued();
        // Stored in hears so that answer() knows whether this open echoes writes.
        hears = byRate.contains(baudRate) ? byRate.at(baudRate) : otherwise;
        const milliseconds start = clock.now();
        // The banner arrives at the very moment of opening, ahead of the first packet; BannerOnly
        // stops after it, so nothing else ever follows.
        if (hears == Hears::Banner || hears == Hears::BannerOnly) {
            port.arriveAt(start,
                          std::span(reinterpret_cast<const std::uint8_t*>(kSer2netBanner.data()),
                                    kSer2netBanner.size()));
        }
        if (hears == Hears::Packets || hears == Hears::Banner) {
            // Comes in three bytes into a packet, then a "STAT" for drive 0 every 100 ms.
            const CommandPacket stat = CommandPacket::make("STAT", 0x0000, 0);
            // A packet is ten bytes (seven packets make the 70 bytes in the scanner test), so
            // subspan(7) delivers only its last three bytes, a fragment the scanner has to get
            // past.
            port.arriveAt(start + milliseconds(1), std::span(stat.bytes).subspan(7));
            // 100 packets 100 ms apart last 10 s, longer than any listen here: 3 s at the first
            // rate and 1.5 s at each rate after it.
            for (int i = 1; i <= 100; ++i) {
                port.arriveAt(start + milliseconds(100 * i), stat.bytes);
            }
        } else if (hears == Hears::Garbage) {
            // 1000 three-byte groups 10 ms apart also last 10 s; the cast wraps the middle byte at
            // 256, so it changes from group to group.
            for (int i = 1; i <= 1000; ++i) {
                const std::uint8_t bytes[] = {0xF0, static_cast<std::uint8_t>(i * 37), 0x0F};
                port.arriveAt(start + milliseconds(10 * i), bytes);
            }
        }
    }
    void answer(std::span<const std::uint8_t> data) {
        // Only the loopback scripts reply; packets, garbage, silence and banners ignore what the
        // doctor writes.
        if (hears != Hears::Echo && hears != Hears::BrokenEcho) {
            return;
        }
        std::vector<std::uint8_t> back(data.begin(), data.end());
        // Only a write longer than 100 bytes is damaged: byte 100 gets one bit flipped and the
        // length is kept, so a 256-byte test block comes back whole but wrong from byte 100, as
        // the loopback row expects.
        if (hears == Hears::BrokenEcho && back.size() > 100) {
            back[100] ^= 0x10;
        }
        // The echo is queued 5 ms after the fake clock's current time.
        port.arriveAfter(milliseconds(5), back);
    }

    std::map<std::int32_t, Hears> byRate;
    Hears otherwise;
    // Silence until the first open, so a write made before any open gets no answer.
    Hears hears = Hears::Silence;
};

// Sets only the path and that the port exists; every other fact keeps its default, and the runs
// below open the port with it. Tests that need a denied or busy port change fields on a copy.
PortFacts usablePort() {
    PortFacts facts;
    facts.devicePath = "/dev/ttyUSB0";
    facts.exists = true;
    return facts;
}

// Each row scripts what every rate carries, runs the whole serial check, and expects the exit code
// and every listed phrase somewhere in the printed lines. The row asking for 460800 exits 1 even
// though 76800 speaks, because the rate asked for gave only garbage. The loopback rows write to
// the line and judge what comes back rather than listening.
TEST(DoctorRun, TellsWhatEachLineMeans) {
    struct Row {
        const char* what;
        std::map<std::int32_t, Hears> byRate;
        Hears otherwise;
        std::optional<std::int32_t> baud;
        bool loopback;
        int exitCode;
        std::vector<std::string> said;
    };
    const std::vector<Row> rows = {
        {"packets at the default rate",
         {{403200, Hears::Packets}},
         Hears::Garbage,
         std::nullopt,
         false,
         0,
         {"ok: the controller sends \"STAT\" every 100 ms, drive 0",
          "corvid-server --headless --port ttyUSB0 --baud 403200"}},
        {"packets at the rate asked",
         {{38400, Hears::Packets}},
         Hears::Silence,
         38400,
         false,
         0,
         {"Listening at 38400 baud (38.4K)", "\"STAT\" every 100 ms"}},
        {"garbage, packets at another rate",
         {{76800, Hears::Packets}},
         Hears::Garbage,
         460800,
         false,
         1,
         {"no valid packet: the line is alive",
          "note: at 403200 baud (403.2K): 448 bytes, no valid packet",
          "The controller speaks at 76800 baud (76.8K): use --baud 76800"}},
        {"garbage at every rate",
         {},
         Hears::Garbage,
         std::nullopt,
         false,
         1,
         {"No rate gives valid packets"}},
        {"silence",
         {},
         Hears::Silence,
         std::nullopt,
         false,
         1,
         {"problem: nothing arrived in 3 s", "null-modem"}},
        {"loopback at every rate",
         {},
         Hears::Echo,
         std::nullopt,
         true,
         0,
         {"ok: 9600 baud (9.6K): all 256 bytes came back", "The adapter passes"}},
        {"loopback broken at one rate",
         {{460800, Hears::BrokenEcho}},
         Hears::Echo,
         std::nullopt,
         true,
         1,
         {"problem: 460800 baud (460.8K): 256 of 256 bytes came back, the first wrong one at "
          "byte 100",
          "ok: 230400 baud"}},
        {"loopback without a jumper",
         {},
         Hears::Silence,
         19200,
         true,
         1,
         {"problem: 19200 baud (19.2K): nothing came back"}},
    };
    // A fresh scripted line per row, so no open, clock time or queued byte carries over from the
    // row before.
    for (const Row& row : rows) {
        RateScriptedLine scripted(row.byRate, row.otherwise);
        std::vector<std::string> lines;
        // runDoctor returns the exit code and hands each printed line to the callback, which
        // collects them for the substring checks.
        const int code = runDoctor({.port = "ttyUSB0",
                                    .baudRate = row.baud,
                                    .loopback = row.loopback,
                                    .deniedAdvice = {},
                                    .readLatencyTimer = {}},
                                   usablePort(), scripted.device, scripted.clock, ListenTimes{},
                                   [&lines](std::string_view line) { lines.emplace_back(line); });
        const std::string all = joinedLines(lines);
        EXPECT_EQ(code, row.exitCode) << row.what << "\n" << all;
        for (const std::string& text : row.said) {
            EXPECT_NE(all.find(text), std::string::npos)
                << row.what << ": missing \"" << text << "\" in\n"
                << all;
        }
        // Every outcome, success or failure, has to leave the device closed.
        EXPECT_FALSE(scripted.device.isOpen()) << row.what << ": the port is left open";
    }
}

// The asked rate, 403200, hears garbage; 19200 is the only rate that carries packets.
TEST(DoctorRun, ScansEveryOtherRateOnceAndStopsAtTheOneThatSpeaks) {
    RateScriptedLine scripted({{19200, Hears::Packets}}, Hears::Garbage);
    const int code = runDoctor({.port = "ttyUSB0",
                                .baudRate = 403200,
                                .loopback = false,
                                .deniedAdvice = {},
                                .readLatencyTimer = {}},
                               usablePort(), scripted.device, scripted.clock, ListenTimes{},
                               [](std::string_view) {});
    // Still 1: the scan finds 19200, but the rate that was asked for did not work.
    EXPECT_EQ(code, 1);
    // The asked rate comes first and does not come back in the scan. 115200 is never tried, and
    // the scan stops at 19200 with no rate after it.
    EXPECT_EQ(scripted.openedRates(),
              (std::vector<std::int32_t>{403200, 460800, 230400, 76800, 57600, 38400, 19200}));
    // 3 s at the first rate and 1.5 s at each of the six others tried.
    EXPECT_EQ(scripted.clock.now(), milliseconds(3000 + 6 * 1500));
}

// The network check takes an address instead of a device name and gets no PortFacts. Each row
// scripts either a failed open or what the connection carries, and expects the exit code and
// phrases. A raw tcp bridge with garbage is not scanned but pointed to the rfc2217 form, while an
// rfc2217 bridge with garbage leads to trying the other rates.
TEST(DoctorRun, ANetworkLineIsReachedThenHeard) {
    // Builds a failed open result; exactly one of the three flags is set per row, and it chooses
    // which problem line is printed.
    const auto failure = [](bool refused, bool unreachable, bool notFound, const char* reason) {
        PortOpenResult result;
        result.failure = PortOpenResult::Failure::Open;
        result.reason = reason;
        result.refused = refused;
        result.unreachable = unreachable;
        result.notFound = notFound;
        return result;
    };
    struct Row {
        const char* what;
        const char* port;
        Hears hears;
        PortOpenResult open;
        int exitCode;
        std::vector<std::string> said;
    };
    const std::vector<Row> rows = {
        {"refused",
         "tcp:127.0.0.1:4000",
         Hears::Silence,
         failure(true, false, false, "Connection refused"),
         1,
         {"problem: refused: nothing listens at 127.0.0.1:4000", "accepter: tcp,4000"}},
        {"unreachable",
         "tcp:10.9.9.9:4000",
         Hears::Silence,
         failure(false, true, false, "No route to host"),
         1,
         {"problem: unreachable: 10.9.9.9:4000 (No route to host)", "firewall"}},
        {"no such host",
         "rfc2217:nowhere.invalid:2217",
         Hears::Silence,
         failure(false, false, true, "Name or service not known"),
         1,
         {"problem: no such host: nowhere.invalid"}},
        {"packets",
         "tcp:[::1]:4000",
         Hears::Packets,
         {},
         0,
         {"ok: connected to [::1]:4000", "ok: the controller sends \"STAT\" every 100 ms",
          "corvid-server --headless --port tcp:[::1]:4000."}},
        {"ser2net's banner before the packets",
         "tcp:127.0.0.1:4000",
         Hears::Banner,
         {},
         1,
         {"problem: the bridge sends text as a connection opens: \"ser2net port tcp,4000",
          "remove \"banner: *banner\" from the options of the connection on port 4000",
          "ok: the controller sends \"STAT\""}},
        {"the banner alone",
         "tcp:127.0.0.1:4000",
         Hears::BannerOnly,
         {},
         1,
         {"ser2net's banner", "nothing but the banner arrived in 3 s"}},
        {"garbage through a raw bridge",
         "tcp:127.0.0.1:4000",
         Hears::Garbage,
         {},
         1,
         {"no valid packet: garbage at 403200 baud (403.2K)", "the connector's rate",
          "rfc2217:127.0.0.1:4000"}},
        {"garbage through RFC 2217: the other rates are tried",
         "rfc2217:127.0.0.1:2217",
         Hears::Garbage,
         {},
         1,
         {"the bridge set its line to 403200 baud (403.2K), 8 data bits", "Trying the other rates",
          "No rate gives valid packets"}},
        {"silence",
         "tcp:127.0.0.1:4000",
         Hears::Silence,
         {},
         1,
         {"problem: nothing arrived in 3 s"}},
    };
    for (const Row& row : rows) {
        // The same Hears for every rate, since a network line here is judged by what arrives and
        // not by a rate picked on this side.
        RateScriptedLine scripted({}, row.hears);
        // A default PortOpenResult is ok, so only the three failure rows script a failure. failing
        // names the ports whose open returns that failure.
        if (!row.open.ok()) {
            scripted.device.failing = {row.port};
            scripted.device.failure = row.open;
        }
        std::vector<std::string> lines;
        const int code =
            runNetworkDoctor({.port = row.port,
                              .baudRate = std::nullopt,
                              .loopback = false,
                              .deniedAdvice = {},
                              .readLatencyTimer = {}},
                             scripted.device, scripted.clock, ListenTimes{},
                             [&lines](std::string_view line) { lines.emplace_back(line); });
        const std::string all = joinedLines(lines);
        EXPECT_EQ(code, row.exitCode) << row.what << "\n" << all;
        for (const std::string& text : row.said) {
            EXPECT_NE(all.find(text), std::string::npos)
                << row.what << ": missing \"" << text << "\" in\n"
                << all;
        }
        EXPECT_FALSE(scripted.device.isOpen()) << row.what << ": the line is left open";
    }
}

// textBanner gets the first bytes a connection gives. The rows expect the leading line end to be
// skipped, the text to end at the blank line, and a line end inside the text to become a space.
// Text with no line end, a text too short to tell apart, packets and no bytes at all give an empty
// string.
TEST(DoctorVerdicts, ABannerIsTextWithALineEndFromTheFirstByte) {
    const auto bytes = [](std::string_view text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    // A real packet, sent twice in a row, that must not be taken for a banner.
    const CommandPacket stat = CommandPacket::make("STAT", 0x0A0D, 0x2020);
    std::vector<std::uint8_t> packets(stat.bytes.begin(), stat.bytes.end());
    packets.insert(packets.end(), stat.bytes.begin(), stat.bytes.end());
    struct Row {
        std::vector<std::uint8_t> first;
        const char* banner;
    };
    const std::vector<Row> rows = {
        {bytes("\r\nser2net port 4000 device /dev/ttyS0\r\n\r\n\x01\x02"),
         "ser2net port 4000 device /dev/ttyS0"},
        {bytes("WIFI SERIAL READY\r\nSTAT"), "WIFI SERIAL READY STAT"},
        {bytes("WIFI SERIAL READY"), ""},  // no line end: could be anything
        {bytes("OK\r\n"), ""},             // too short to tell from a packet's letters
        {packets, ""},
        {{}, ""},
    };
    for (const Row& row : rows) {
        // The expected banner is streamed with the failure, since the rows have no names of their
        // own.
        EXPECT_EQ(textBanner(row.first), row.banner) << row.banner;
    }
}

// A port the facts say may not be opened is judged before any open, so no open is ever attempted
// and the user is told why.
TEST(DoctorRun, APortThatCannotBeUsedIsNotOpened) {
    PortFacts facts = usablePort();
    facts.mayOpen = false;
    facts.group = "dialout";
    RateScriptedLine scripted({}, Hears::Packets);
    std::vector<std::string> lines;
    const int code = runDoctor({.port = "ttyUSB0",
                                .baudRate = std::nullopt,
                                .loopback = false,
                                .deniedAdvice = {},
                                .readLatencyTimer = {}},
                               facts, scripted.device, scripted.clock, ListenTimes{},
                               [&lines](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(code, 1);
    // The device recorded no open attempt at all.
    EXPECT_TRUE(scripted.device.opens.empty());
    EXPECT_NE(joinedLines(lines).find("you may not open"), std::string::npos) << joinedLines(lines);
}

// Here the facts allow the port and the open itself fails, with permission denied. The caller's
// deniedAdvice has to follow the failure as a note line directly after it. The group advice, which
// only comes from the facts, must not appear.
TEST(DoctorRun, ARefusedOpenIsFollowedByTheSystemsAdvice) {
    RateScriptedLine scripted({}, Hears::Packets);
    scripted.device.failing = {"COM3"};
    scripted.device.failure.reason = "Access is denied.";
    scripted.device.failure.notFound = false;
    scripted.device.failure.permissionDenied = true;
    std::vector<std::string> lines;
    const int code = runDoctor({.port = "COM3",
                                .baudRate = std::nullopt,
                                .loopback = false,
                                .deniedAdvice = "close the program that has it",
                                .readLatencyTimer = {}},
                               usablePort(), scripted.device, scripted.clock, ListenTimes{},
                               [&lines](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(code, 1);
    EXPECT_NE(joinedLines(lines).find("problem: cannot open COM3: Access is denied.\n"
                                      "note: close the program that has it"),
              std::string::npos)
        << joinedLines(lines);
    // No group advice, because the refusal came from the open and not from the port's facts.
    EXPECT_EQ(joinedLines(lines).find("dialout"), std::string::npos) << joinedLines(lines);
}

// Another process holding the port gives a warning, never a block. The port is opened anyway, and
// what it then hears decides the exit code. The warning's wording depends on whether the port is a
// pseudo-terminal.
TEST(DoctorRun, APortHeldElsewhereIsAWarningAndWhatIsHeardDecides) {
    struct Row {
        const char* what;
        bool pseudoTerminal;
        const char* said;
    };
    const Row rows[] = {
        {"a pseudo-terminal whose other end socat holds", true,
         "warning: /dev/ttyUSB0 is in use by pid 4242 (socat), as a pseudo-terminal's other end "
         "is expected to be; listening anyway"},
        {"a device another program holds", false,
         "warning: /dev/ttyUSB0 is in use by pid 4242 (socat); if it reads the port too"},
    };
    for (const Row& row : rows) {
        PortFacts facts = usablePort();
        // One holder: pid 4242 with its command name, which is quoted in both warnings.
        facts.holders = {{4242, "socat"}};
        facts.pseudoTerminal = row.pseudoTerminal;
        RateScriptedLine scripted({}, Hears::Packets);
        std::vector<std::string> lines;
        const int code = runDoctor({.port = "ttyUSB0",
                                    .baudRate = std::nullopt,
                                    .loopback = false,
                                    .deniedAdvice = {},
                                    .readLatencyTimer = {}},
                                   facts, scripted.device, scripted.clock, ListenTimes{},
                                   [&lines](std::string_view line) { lines.emplace_back(line); });
        // 0, because packets were heard despite the holder.
        EXPECT_EQ(code, 0) << row.what << ": the controller was heard\n" << joinedLines(lines);
        EXPECT_FALSE(scripted.device.opens.empty()) << row.what;
        EXPECT_NE(joinedLines(lines).find(row.said), std::string::npos) << row.what << "\n"
                                                                        << joinedLines(lines);
    }
}

// judgePort works from the facts alone and opens nothing. Each row checks whether the report
// blocks the run and which phrases its findings print.
TEST(DoctorVerdicts, JudgesThePortFromItsFacts) {
    struct Row {
        const char* what;
        PortFacts facts;
        bool blocking;
        std::vector<std::string> said;
    };
    // Asks for ttyUSB3 while two other ports are present, only one of them with a stable name; the
    // expected "\n" after ttyACM0 shows that the port with no stable name is listed bare.
    PortFacts missing;
    missing.devicePath = "/dev/ttyUSB3";
    missing.present = {{"/dev/ttyACM0", ""},
                       {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"}};
    PortFacts nothingPresent;
    nothingPresent.devicePath = "/dev/ttyUSB0";
    PortFacts denied = usablePort();
    denied.mayOpen = false;
    denied.group = "dialout";
    // Copies of denied that differ in one fact each: a group not worth joining, or a user running
    // as root.
    PortFacts deniedToRootGroup = denied;
    deniedToRootGroup.group = "root";
    PortFacts deniedButRoot = denied;
    // As root the denial is ignored, and the row expects the port to be judged usable and not
    // blocking.
    deniedButRoot.runningAsRoot = true;
    PortFacts busyOnWindows = usablePort();
    busyOnWindows.devicePath = "\\\\.\\COM3";
    busyOnWindows.busy = true;
    PortFacts slowFtdi = usablePort();
    slowFtdi.usb = UsbAdapterFacts{.vendorId = "0403",
                                   .productId = "6001",
                                   .manufacturer = "FTDI",
                                   .product = "FT232R USB UART",
                                   .serialNumber = "A1",
                                   .driver = "ftdi_sio"};
    slowFtdi.stableName = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0";
    const std::vector<Row> rows = {
        {"missing, others present",
         missing,
         true,
         {"problem: port /dev/ttyUSB3 does not exist",
          "note:   /dev/ttyUSB0  /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0",
          "note:   /dev/ttyACM0\n"}},
        {"missing, none present", nothingPresent, true, {"is the adapter plugged in?"}},
        {"not allowed",
         denied,
         true,
         {"you may not open /dev/ttyUSB0 (it belongs to the group dialout); join the group "
          "dialout: sudo usermod -aG dialout $USER, then log out and in again"}},
        {"no group worth joining",
         deniedToRootGroup,
         true,
         {"(it belongs to the group root); ask for read and write access to it"}},
        {"root may open anything", deniedButRoot, false, {"ok: port /dev/ttyUSB0 exists"}},
        {"busy, holder unknown", busyOnWindows, true, {"in use by another program"}},
        {"an FTDI adapter",
         slowFtdi,
         false,
         {"note: adapter: FTDI FT232R USB UART (USB 0403:6001), serial number A1, driver ftdi_sio",
          "stable name: /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"}},
    };
    for (const Row& row : rows) {
        const PortReport report = judgePort(row.facts);
        std::vector<std::string> lines;
        for (const Finding& finding : report.findings) {
            lines.push_back(findingLine(finding));
        }
        const std::string all = joinedLines(lines);
        EXPECT_EQ(report.blocking, row.blocking) << row.what << "\n" << all;
        for (const std::string& text : row.said) {
            EXPECT_NE(all.find(text), std::string::npos)
                << row.what << ": missing \"" << text << "\" in\n"
                << all;
        }
    }
}

TEST(DoctorVerdicts, JudgesWhatTheOpenedAdapterDoes) {
    using State = LowLatencyAnswer::State;
    using Source = LatencyTimer::Source;
    struct Row {
        const char* what;
        OpenedPortFacts facts;
        std::vector<std::string> said;
        // Words that must not appear: advice for what was not found.
        std::vector<std::string> unsaid;
    };
    // Two driver answers the rows share: granted, and refused with the system's error text, which
    // is printed inside the note.
    const LowLatencyAnswer granted{State::Granted, {}};
    const LowLatencyAnswer refused{State::Refused, "Inappropriate ioctl for device"};
    // Each row checks the phrases it must contain, and unsaid words it must not: advice that
    // belongs to something this row did not find.
    const std::vector<Row> rows = {
        {"granted, timer at 1 ms, the rate as asked",
         {granted, 403200, LatencyTimer{1, Source::Sysfs}},
         {"ok: asked the driver for its low-latency mode: granted",
          "ok: the driver set 403200 baud", "ok: the adapter's latency timer is 1 ms"},
         {"udev", "Advanced", "problem", "warning"}},
        {"already on",
         {{State::AlreadyOn, {}}, std::nullopt, std::nullopt},
         {"ok: asked the driver for its low-latency mode: it was on already"},
         {"latency timer", "baud"}},
        {"a pseudo-terminal: refused, nothing else found",
         {refused, 403200, std::nullopt},
         {"note: asked the driver for its low-latency mode: refused (Inappropriate ioctl for "
          "device); serving goes on at the driver's own pace"},
         {"latency timer", "udev", "Advanced"}},
        {"refused and the sysfs timer left at 16 ms: the udev rule",
         {refused, std::nullopt, LatencyTimer{16, Source::Sysfs}},
         {"problem: the adapter's latency timer is 16 ms: a 256-byte block takes 6.4 ms on the "
          "line at 403200 baud",
          "up to 5.6 times as long", "ATTR{latency_timer}=\"1\""},
         {"Advanced", "kept its timer"}},
        {"granted but the timer kept",
         {granted, std::nullopt, LatencyTimer{16, Source::Sysfs}},
         {"the driver took the low-latency mode but kept its timer", "udev rule"},
         {"Advanced"}},
        {"Windows: the FTDI driver's timer at 16 ms",
         {{}, std::nullopt, LatencyTimer{16, Source::FtdiRegistry}},
         {"problem: the FTDI driver's latency timer for this port is 16 ms",
          "set it to 1 ms: Device Manager, the port's Properties, Port Settings, Advanced, "
          "Latency Timer (msec) 1"},
         {"udev", "low-latency mode"}},
        {"Windows: the FTDI driver's timer at 1 ms",
         {{}, std::nullopt, LatencyTimer{1, Source::FtdiRegistry}},
         {"ok: the FTDI driver's latency timer for this port is 1 ms"},
         {"Advanced"}},
        {"a rate a little off",
         {{}, 400000, std::nullopt},
         {"note: the driver set 400000 baud for 403200, 0.8% off: within what a serial line "
          "bears"},
         {"warning"}},
        {"a rate too far off",
         {{}, 384000, std::nullopt},
         {"warning: the driver set 384000 baud for 403200, 4.8% off: too far"},
         {}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> lines;
        // Every row is judged against an asked rate of 403200. The rate rows trace it: 400000 is
        // 3200 off, 0.79%, printed as 0.8% and accepted; 384000 is 19200 off, 4.76%, printed as
        // 4.8% and warned of.
        for (const Finding& finding : judgeOpenedPort(row.facts, 403200)) {
            lines.push_back(findingLine(finding));
        }
        const std::string all = joinedLines(lines);
        for (const std::string& text : row.said) {
            EXPECT_NE(all.find(text), std::string::npos)
                << row.what << ": missing \"" << text << "\" in\n"
                << all;
        }
        for (const std::string& text : row.unsaid) {
            EXPECT_EQ(all.find(text), std::string::npos) << row.what << ": \"" << text << "\" in\n"
                                                         << all;
        }
    }
}

// The driver's answers and the latency timer are reported after the port opens and before
// listening starts. The timer is read once through the caller's callback, while the port is still
// open.
TEST(DoctorRun, SaysWhatTheOpenedAdapterDoesBeforeListening) {
    RateScriptedLine scripted({}, Hears::Packets);
    scripted.device.answer.lowLatency = {LowLatencyAnswer::State::Granted, {}};
    scripted.device.answer.driverBaudRate = 403200;
    int reads = 0;
    std::vector<std::string> lines;
    // The callback counts its calls and checks that the port is open when it runs.
    const int code = runDoctor(
        {.port = "ttyUSB0",
         .baudRate = std::nullopt,
         .loopback = false,
         .deniedAdvice = {},
         .readLatencyTimer =
             [&] {
                 ++reads;
                 EXPECT_TRUE(scripted.device.isOpen()) << "read back with the port open";
                 return std::optional<LatencyTimer>(LatencyTimer{1, LatencyTimer::Source::Sysfs});
             }},
        usablePort(), scripted.device, scripted.clock, ListenTimes{},
        [&lines](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(code, 0);
    // Exactly one read of the timer in a whole run.
    EXPECT_EQ(reads, 1);
    const std::string all = joinedLines(lines);
    // One search for the whole sequence pins both the wording and the order, ending at the start
    // of listening.
    const auto granted = all.find(
        "ok: asked the driver for its low-latency mode: granted\n"
        "ok: the driver set 403200 baud\n"
        "ok: the adapter's latency timer is 1 ms\n"
        "Listening at");
    EXPECT_NE(granted, std::string::npos) << all;
}

// latencyCost gives the time a block takes on the line and how much the latency timer slows a run
// down.
TEST(DoctorVerdicts, LatencyCostsMoreAtHigherRates) {
    const LatencyCost slow = latencyCost(9600, 16);
    const LatencyCost fast = latencyCost(460800, 16);
    EXPECT_EQ(slow.blockLineTime.count(), 268750);  // 2580 bits at 9600 baud
    // 2580 bits at 460800 baud is 5598.96 µs; the expected 5598 shows the result is cut toward
    // zero, not rounded.
    EXPECT_EQ(fast.blockLineTime.count(), 5598);
    EXPECT_LT(slow.slowdown, 1.2);
    EXPECT_GT(fast.slowdown, 5.0);
    // A timer of 0 ms costs nothing, so the slowdown is exactly 1.
    EXPECT_DOUBLE_EQ(latencyCost(460800, 0).slowdown, 1.0);
    EXPECT_DOUBLE_EQ(latencyCost(0, 16).slowdown, 1.0) << "no rate, no division";
}

// Feeds a corrupt packet, a READ split across two feeds, and five STATs, then checks the counts,
// the verdict and the description.
TEST(DoctorVerdicts, ScannerFindsPacketsInAnyStream) {
    const CommandPacket read = CommandPacket::make("READ", 0x2005, 256);  // drive 2, track 5
    const CommandPacket stat = CommandPacket::make("STAT", 0x0001, 0);    // drive 1
    CommandPacket bad = stat;
    // One flipped bit makes this copy invalid; its 10 bytes still count in bytes but not in
    // validPackets.
    bad.bytes[9] ^= 1;
    PacketScanner scanner;
    scanner.feed(std::span(bad.bytes), milliseconds(0));
    // The READ is split after 4 bytes and its two halves arrive 1 ms apart; it must still count as
    // one valid packet.
    scanner.feed(std::span(read.bytes).first(4), milliseconds(10));
    scanner.feed(std::span(read.bytes).subspan(4), milliseconds(11));
    // Two queued together, then the pace: 200, 200 and one late at 300 ms.
    scanner.feed(std::span(stat.bytes), milliseconds(50));
    scanner.feed(std::span(stat.bytes), milliseconds(50));
    scanner.feed(std::span(stat.bytes), milliseconds(250));
    scanner.feed(std::span(stat.bytes), milliseconds(450));
    scanner.feed(std::span(stat.bytes), milliseconds(750));
    const PacketScanner::Summary& heard = scanner.summary();
    // Seven packets of ten bytes: the corrupt one, the READ and five STATs.
    EXPECT_EQ(heard.bytes, 70);
    EXPECT_EQ(heard.validPackets, 6);
    EXPECT_EQ(heard.readPackets, 1);
    EXPECT_EQ(heard.statPackets, 5);
    EXPECT_EQ(judgeLine(heard), LineState::Heard);
    // The gaps between STATs are 0, 200, 200 and 300 ms, and the pace reported is 200 ms, not
    // their mean of 175 ms. Drives are listed in ascending order.
    EXPECT_EQ(describeController(heard),
              "the controller sends \"STAT\" every 200 ms, \"READ\" 1 times, drives 1, 2");

    PacketScanner onlyBad;
    onlyBad.feed(std::span(bad.bytes), milliseconds(0));
    // Bytes with no valid packet are Garbage, and no bytes at all is Silent.
    EXPECT_EQ(judgeLine(onlyBad.summary()), LineState::Garbage);
    EXPECT_EQ(judgeLine(PacketScanner{}.summary()), LineState::Silent);
}

TEST(DoctorHints, ListPortsSaysWhichGroupToJoin) {
    // No denied port, no hint.
    EXPECT_FALSE(listPortsPermissionHint({}));
    const std::vector<DeniedPort> denied = {
        {"/dev/ttyUSB10", "dialout"}, {"/dev/ttyUSB2", "dialout"}, {"/dev/ttyACM0", "uucp"}};
    // Ports come out in numeric order, ttyUSB2 before ttyUSB10, not in plain string order. The
    // groups are listed once each, and the usermod command joins them with commas.
    EXPECT_EQ(listPortsPermissionHint(denied),
              "Present but not allowed to you: /dev/ttyACM0, /dev/ttyUSB2, /dev/ttyUSB10; to use "
              "them, join the groups dialout, uucp: sudo usermod -aG dialout,uucp $USER, then log "
              "out and in again.");
    EXPECT_EQ(missingPortHint("ttyUSB9"),
              "port \"ttyUSB9\" does not exist; corvid-server --list-ports shows the ports there "
              "are");
}

// noDisplayReason takes a getenv-like lookup. On Linux it gives a reason only when no display
// variable and no chosen platform are set.
TEST(DisplayCheck, NamesTheMissingDisplayAndTheWayOut) {
    struct Row {
        const char* what;
        std::map<std::string, std::string> environment;
        bool available;
    };
    const std::vector<Row> rows = {
        {"nothing set", {}, false},
        {"empty DISPLAY", {{"DISPLAY", ""}}, false},
        {"X11", {{"DISPLAY", ":0"}}, true},
        {"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {"a platform chosen by hand", {{"QT_QPA_PLATFORM", "offscreen"}}, true},
    };
    for (const Row& row : rows) {
        // Stands in for getenv: a name that is not set gives nullptr; a set name gives its value,
        // which may be empty.
        const auto reason = noDisplayReason([&row](const char* name) -> const char* {
            const auto found = row.environment.find(name);
            return found == row.environment.end() ? nullptr : found->second.c_str();
        });
#if defined(__APPLE__) || defined(_WIN32)
        // The desktop is always there; nothing in the environment names it.
        EXPECT_FALSE(reason) << row.what;
#else
        // No reason exactly when a display is available; an empty DISPLAY counts as unset.
        EXPECT_EQ(!reason, row.available) << row.what;
        if (reason) {
            EXPECT_EQ(*reason,
                      "corvid-server: no display found (neither DISPLAY nor WAYLAND_DISPLAY is "
                      "set); to serve without a window use --headless (see --help)");
        }
#endif
    }
}

#if defined(__linux__)
// A made-up /dev, /sys and /proc with one FTDI adapter, held open by another process.
class MadeUpSystem : public ::testing::Test {
  protected:
    // Builds a small file tree under a temporary directory that gatherPortFacts, readLatencyTimer
    // and portsDeniedToUser read through roots instead of the real /dev, /sys and /proc.
    void SetUp() override {
        namespace fs = std::filesystem;
        // The process id and the test name make the directory unique, so parallel runs and
        // successive tests never share a tree.
        root = fs::temp_directory_path() /
               ("corvid_doctor_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears any tree left behind by an earlier run that stopped before TearDown.
        fs::remove_all(root);
        roots = {root / "dev", root / "sys", root / "proc"};
        fs::create_directories(roots.dev / "serial" / "by-id");
        write(roots.dev / "ttyUSB0", "");
        // A relative link, from dev/serial/by-id back up to dev/ttyUSB0, like a by-id name.
        fs::create_symlink("../../ttyUSB0", roots.dev / "serial" / "by-id" / "usb-FTDI_A1-port0");

        // The USB device directory holds the identity files; the tty directory two levels below it
        // holds latency_timer.
        const fs::path usb = roots.sys / "devices" / "usb1" / "1-1";
        const fs::path port = usb / "1-1:1.0" / "ttyUSB0";
        fs::create_directories(port);
        fs::create_directories(roots.sys / "bus" / "drivers" / "ftdi_sio");
        write(usb / "idVendor", "0403\n");
        write(usb / "idProduct", "6001\n");
        write(usb / "manufacturer", "FTDI\n");
        write(usb / "product", "FT232R USB UART\n");
        write(usb / "serial", "A1\n");
        write(port / "latency_timer", "16\n");
        fs::create_directories(roots.sys / "bus" / "usb-serial" / "devices");
        // Links pointing at the port directory, so the tty's files and the driver link can be
        // reached from the tty's name.
        fs::create_symlink(port, roots.sys / "bus" / "usb-serial" / "devices" / "ttyUSB0");
        // The driver link points to a directory named for the driver; the test expects that name
        // in usb->driver.
        fs::create_symlink(roots.sys / "bus" / "drivers" / "ftdi_sio", port / "driver");
        fs::create_directories(roots.sys / "class" / "tty" / "ttyUSB0");
        fs::create_symlink(port, roots.sys / "class" / "tty" / "ttyUSB0" / "device");
        // A legacy UART slot with nothing behind it is no port.
        fs::create_directories(roots.sys / "class" / "tty" / "ttyS0");
        // ttyS0 has a device link, but its type file holds 0; the missing-port test expects it not
        // to be listed.
        fs::create_symlink(usb, roots.sys / "class" / "tty" / "ttyS0" / "device");
        write(roots.sys / "class" / "tty" / "ttyS0" / "type", "0\n");
        // A console without a device is no port either.
        fs::create_directories(roots.sys / "class" / "tty" / "tty1");

        // A process whose descriptor 3 links to the resolved device path, with its command name in
        // comm.
        fs::create_directories(roots.proc / "4242" / "fd");
        write(roots.proc / "4242" / "comm", "minicom\n");
        // canonical resolves the temporary path, so the link matches the path the holder search
        // resolves.
        fs::create_symlink(fs::canonical(roots.dev / "ttyUSB0"), roots.proc / "4242" / "fd" / "3");
        fs::create_directories(roots.proc / "self" / "fd");
    }
    // Removes the whole tree, links included.
    void TearDown() override { std::filesystem::remove_all(root); }

    // Truncates the file or creates it; an empty text leaves an empty file.
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file) << text;
    }

    std::filesystem::path root;
    SystemRoots roots;
};

TEST_F(MadeUpSystem, FindsTheAdapterItsStableNameAndWhoHoldsIt) {
    // Read from the made-up tree: the path, the one holder, the by-id name and the USB identity.
    const PortFacts facts = gatherPortFacts("ttyUSB0", roots);
    ASSERT_TRUE(facts.exists);
    EXPECT_EQ(facts.devicePath, (roots.dev / "ttyUSB0").string());
    ASSERT_EQ(facts.holders.size(), 1u);
    EXPECT_EQ(facts.holders[0].pid, 4242);
    EXPECT_EQ(facts.holders[0].command, "minicom");
    EXPECT_EQ(facts.stableName, (roots.dev / "serial" / "by-id" / "usb-FTDI_A1-port0").string());
    ASSERT_TRUE(facts.usb);
    EXPECT_EQ(facts.usb->vendorId, "0403");
    EXPECT_EQ(facts.usb->productId, "6001");
    EXPECT_EQ(facts.usb->product, "FT232R USB UART");
    EXPECT_EQ(facts.usb->serialNumber, "A1");
    EXPECT_EQ(facts.usb->driver, "ftdi_sio");
}

TEST_F(MadeUpSystem, TheLatencyTimerIsFoundFromTheTtysOwnName) {
    const std::optional<LatencyTimer> expected = LatencyTimer{16, LatencyTimer::Source::Sysfs};
    EXPECT_EQ(readLatencyTimer("ttyUSB0", roots), expected);
    EXPECT_EQ(
        readLatencyTimer((roots.dev / "serial" / "by-id" / "usb-FTDI_A1-port0").string(), roots),
        expected)
        << "a stable name leads to the tty";
    // Written through the bus/usb-serial link, so this lands in the same file the tty's own name
    // leads to.
    write(roots.sys / "bus" / "usb-serial" / "devices" / "ttyUSB0" / "latency_timer", "1\n");
    EXPECT_EQ(readLatencyTimer("ttyUSB0", roots)->ms, 1) << "read anew each time";
    // Empty text, a word, a negative value and a number too large all give no timer at all.
    for (const char* damaged : {"", "fast\n", "-1\n", "99999999999\n"}) {
        write(roots.sys / "bus" / "usb-serial" / "devices" / "ttyUSB0" / "latency_timer", damaged);
        EXPECT_FALSE(readLatencyTimer("ttyUSB0", roots)) << "\"" << damaged << "\"";
    }
    EXPECT_FALSE(readLatencyTimer("ttyACM0", roots)) << "no such device: no timer";
}

TEST_F(MadeUpSystem, AMissingPortListsOnlyRealPortsWithTheirStableNames) {
    const PortFacts facts = gatherPortFacts("ttyUSB7", roots);
    EXPECT_FALSE(facts.exists);
    // Only ttyUSB0 is listed: ttyS0's type is 0, and tty1 has no device link.
    ASSERT_EQ(facts.present.size(), 1u) << "ttyS0 has no UART and tty1 no device";
    EXPECT_EQ(facts.present[0].devicePath, (roots.dev / "ttyUSB0").string());
    EXPECT_EQ(facts.present[0].stableName,
              (roots.dev / "serial" / "by-id" / "usb-FTDI_A1-port0").string());
}

TEST_F(MadeUpSystem, PortsDeniedToAUserAreNamedWithTheirGroup) {
    // Skipped as root, since root passes permission checks even on a file with no permissions.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may open every file, so no port is denied to it";
    }
    // With every permission bit cleared, the device has to be reported as denied, with a group
    // name, and its facts must say it may not be opened.
    std::filesystem::permissions(roots.dev / "ttyUSB0", std::filesystem::perms::none);
    const std::vector<DeniedPort> denied = portsDeniedToUser(roots);
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].devicePath, (roots.dev / "ttyUSB0").string());
    EXPECT_FALSE(denied[0].group.empty());
    EXPECT_FALSE(gatherPortFacts("ttyUSB0", roots).mayOpen);
}

TEST(DeniedPortAdvice, LinuxNamesTheGroupThatGivesThePort) {
    // A fixed text on Linux.
    EXPECT_EQ(deniedPortAdvice(),
              "add yourself to the dialout group: sudo usermod -aG dialout $USER, then log out "
              "and in again");
}
#endif

}  // namespace
}  // namespace corvid
