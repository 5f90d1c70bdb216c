// The relay's line timing, on times the test brings.
#include <gtest/gtest.h>

#include <string_view>
#include <tuple>
#include <vector>

#include "app/cli/options.h"
#include "controller/controller_cli.h"
#include "line_pacer.h"
#include "relay_options.h"
#include "usb_adapter.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using Time = LinePacer::Time;

TEST(LinePacerTest, BytesArriveOneByteTimeApartAtTheLinesRate) {
    struct Row {
        std::int32_t baud;
        std::size_t bytes;
        Time at;
        std::size_t arrived;
        const char* why;
    };
    // Byte n lands when its tenth bit does, n * 10 / baud seconds after sending starts. At 403200
    // baud byte 1 lands at 24 801.6 ns, so it is absent at 24 801 ns and present at 24 802 ns.
    // 4386 bytes take 108 779 761.9 ns, giving 4385 at 761 ns and all of them at 762 ns.
    const Row rows[] = {
        {403200, 10, 0ns, 0, "nothing has crossed at the moment it is sent"},
        {403200, 10, 24'801ns, 0, "the first byte takes 10 / 403200 s = 24.8016 us"},
        {403200, 10, 24'802ns, 1, "... and is there once its stop bit is"},
        {403200, 10, 248'016ns, 10, "a packet takes 248 us"},
        {403200, 4386, 108'779'761ns, 4385,
         "a 4384-byte track block is one byte short at 108.7798 ms"},
        {403200, 4386, 108'779'762ns, 4386, "... and whole a nanosecond later"},
        {460800, 100'000, 1s, 46'080, "a second carries baud / 10 bytes"},
        {9600, 100, 1h, 100, "never more than was sent"},
    };
    for (const Row& row : rows) {
        // A fresh pacer for each row, with all of the row's bytes sent at time 0.
        LinePacer line(row.baud);
        line.enqueue(row.bytes, 0ns);
        EXPECT_EQ(line.arrived(row.at), row.arrived) << row.why;
    }
}

TEST(LinePacerTest, AnIdleLineGivesNoBurstAndABusyOneQueues) {
    // At 403200 baud one byte takes 24 801.6 ns and a 10-byte packet 248 016 ns.
    LinePacer line(403200);
    line.enqueue(10, 0ns);
    line.enqueue(10, 100us);  // still sending the first packet: this one follows it
    // The first packet is still on the line at 100 us, so the second follows it without a gap. By
    // 300 us, 300 000 / 24 801.6 = 12.1, so 12 bytes have come.
    EXPECT_EQ(line.arrived(300us), 12u);
    // 20 bytes end at 20 * 24 801.6 = 496 032 ns, both packets back to back.
    EXPECT_EQ(line.arrivalOf(20), 496'032ns);
    // Taken bytes leave the count: of the 20 arrived at 496 032 ns, 8 are left.
    line.take(12);
    EXPECT_EQ(line.arrived(496'032ns), 8u);
    // waiting() counts bytes sent but not yet taken, whether arrived or not.
    EXPECT_EQ(line.waiting(), 8u);
    line.take(8);

    // After a quiet second the line starts from rest: no credit was saved up.
    line.enqueue(10, 1s);
    EXPECT_EQ(line.arrived(1s + 24us), 0u);
    // The first byte is due one byte time later, 24 801.6 ns rounded up to 24 802 ns.
    EXPECT_EQ(line.arrivalOf(1), 1s + 24'802ns);
    EXPECT_EQ(line.arrivalOf(10), 1s + 248'016ns);
}

TEST(LinePacerTest, BytesNotTakenBeforeAQuietSpellStayReady) {
    // At 460800 baud one byte takes 21 701.4 ns.
    LinePacer line(460800);
    line.enqueue(5, 0ns);
    line.enqueue(3, 2s);
    EXPECT_EQ(line.arrived(2s), 5u) << "the first five arrived long ago";
    EXPECT_EQ(line.arrivalOf(5), 2s) << "ready now";
    // Leaves one of the first five untaken while the new three cross the line.
    line.take(4);
    // Three bytes take 65 104.2 ns, so at 65 104 ns only two of the new ones have come, plus the
    // one left over.
    EXPECT_EQ(line.arrived(2s + 65'104ns), 1u + 2u) << "three bytes take 65.1042 us";
    EXPECT_EQ(line.arrived(2s + 65'105ns), 1u + 3u);
    // The untaken old byte and the three new ones.
    EXPECT_EQ(line.waiting(), 4u);

    // An hour-long run keeps exact count without overflow.
    LinePacer flood(460800);
    // 2^40 bytes, far more than can cross in an hour.
    flood.enqueue(std::size_t{1} << 40, 0ns);
    // 3600 s at 46 080 bytes a second is 165 888 000 bytes.
    EXPECT_EQ(flood.arrived(1h), 3600u * 46'080u);
}

TEST(RelayOptionsTest, TheRateTheChunkAndWhatCannotBeUsed) {
    // Shows both forms, "--baud 9600" and "--chunk=1", give values.
    const ParsedRelayOptions good =
        parseRelayOptions(std::vector<std::string_view>{"--baud", "9600", "--chunk=1"});
    ASSERT_TRUE(good.options) << good.error;
    EXPECT_EQ(good.options->baudRate, 9600);
    EXPECT_EQ(good.options->chunkBytes, 1u);
    // Paced unless --unpaced is given.
    EXPECT_TRUE(good.options->paced);
    const ParsedRelayOptions unpaced =
        parseRelayOptions(std::vector<std::string_view>{"--unpaced", "--chunk", "4096"});
    ASSERT_TRUE(unpaced.options) << unpaced.error;
    EXPECT_FALSE(unpaced.options->paced);
    const ParsedRelayOptions repeated =
        parseRelayOptions(std::vector<std::string_view>{"--chunk", "1", "--chunk=8"});
    ASSERT_TRUE(repeated.options) << repeated.error;
    EXPECT_EQ(repeated.options->chunkBytes, 8u) << "a repeated option takes its last value";
    // adapterLatency is empty unless --adapter-latency is given.
    EXPECT_FALSE(good.options->adapterLatency) << "no adapter unless asked for";
    const ParsedRelayOptions adapter =
        parseRelayOptions(std::vector<std::string_view>{"--adapter-latency", "16"});
    ASSERT_TRUE(adapter.options) << adapter.error;
    EXPECT_EQ(adapter.options->adapterLatency, 16ms);
    // The bad --baud value does not stop --help from being answered.
    EXPECT_TRUE(parseRelayOptions(std::vector<std::string_view>{"--baud", "x", "--help"}).help)
        << "help answers whatever else is there";

    struct Row {
        std::vector<std::string_view> args;
        const char* says;
    };
    // The ranges: --baud 1 to 100000000, --chunk 1 to 4096, --adapter-latency 1 to 255. A bad
    // repeat fails even after a good value. A word starting with "--" is not taken as a value. An
    // adapter latency is refused on an unpaced line.
    const std::vector<Row> rows = {
        {{"--baud", "0"}, "--baud \"0\" is not a number from 1 to 100000000"},
        {{"--baud", "100000001"}, "--baud \"100000001\" is not a number from 1 to 100000000"},
        {{"--chunk", "4097"}, "--chunk \"4097\" is not a number from 1 to 4096"},
        {{"--chunk", "1", "--chunk", "16x"}, "--chunk \"16x\" is not a number from 1 to 4096"},
        {{"--baud"}, "--baud needs a value"},
        {{"--baud", "--unpaced"}, "--baud needs a value"},
        {{"--paced"}, "unknown option \"--paced\" (see --help)"},
        {{"fast"}, "unexpected argument \"fast\" (see --help)"},
        {{"--unpaced=no"}, "\"--unpaced\" takes no value"},
        {{"--adapter-latency", "0"}, "--adapter-latency \"0\" is not a number from 1 to 255"},
        {{"--unpaced", "--adapter-latency", "16"},
         "--adapter-latency needs a paced line: leave out --unpaced"},
    };
    for (const Row& row : rows) {
        const ParsedRelayOptions p = parseRelayOptions(row.args);
        // On any error no options come back, and the message must match word for word.
        EXPECT_FALSE(p.options) << row.says;
        EXPECT_EQ(p.error, row.says);
    }
}

// The adapter's chip against its own timing. Times in microseconds from a frame's start.
TEST(UsbAdapterTest, ABytesWaitIsThatOfItsPacket) {
    using us = std::chrono::microseconds;
    struct Row {
        const char* what;
        std::chrono::milliseconds latency;
        // Pieces off the line: bytes, the first's and the last's moment.
        std::vector<std::tuple<std::size_t, us, us>> pieces;
        // How many bytes have reached the computer at each moment asked.
        std::vector<std::pair<us, std::size_t>> delivered;
    };
    // Packets go only at whole-millisecond frames. A full 62-byte packet goes at the frame after
    // its last byte. A partial one waits until the latency timer, counted from its first byte,
    // runs out, then for the next frame. Example: a 10-byte tail starting at 3075 us with a 16 ms
    // timer runs out at 19 075 us and goes at 20 000 us.
    const std::vector<Row> rows = {
        {"a byte alone waits for the timer, then the next frame",
         16ms,
         {{1, us(200), us(200)}},
         {{us(16'199), 0}, {us(16'200), 0}, {us(16'999), 0}, {us(17'000), 1}}},
        {"62 bytes go at once, in the frame after the last",
         16ms,
         {{62, us(100), us(1'600)}},
         {{us(1'999), 0}, {us(2'000), 62}}},
        {"a block's tail waits for the timer; its full packets do not",
         16ms,
         {{62, us(0), us(1'500)}, {62, us(1'525), us(3'050)}, {10, us(3'075), us(3'300)}},
         {{us(2'000), 62}, {us(4'000), 124}, {us(19'074), 124}, {us(20'000), 134}}},
        {"at 1 ms a byte alone goes within two frames",
         1ms,
         {{1, us(200), us(200)}},
         {{us(1'999), 0}, {us(2'000), 1}}},
        {"bytes after the timer ran out start a packet of their own",
         1ms,
         {{1, us(0), us(0)}, {1, us(1'500), us(1'500)}},
         {{us(1'000), 1}, {us(2'000), 1}, {us(3'000), 2}}},
    };
    for (const Row& row : rows) {
        // A new adapter for each row, with the row's latency timer.
        UsbAdapter adapter(row.latency);
        for (const auto& [bytes, first, last] : row.pieces) {
            // Each piece must fit the chip's free space before it is handed over.
            ASSERT_LE(bytes, adapter.room()) << row.what;
            adapter.received(bytes, first, last);
        }
        for (const auto& [at, expected] : row.delivered) {
            EXPECT_EQ(adapter.delivered(at), expected) << row.what << " at " << at.count() << " us";
        }
        // Once bytes are held, a delivery is always due, and no later than the last moment
        // checked.
        const auto due = adapter.nextDelivery();
        ASSERT_TRUE(due) << row.what;
        EXPECT_LE(*due, row.delivered.back().first) << row.what;
    }
}

TEST(UsbAdapterTest, ABlockFromTheLineGoesInFullPacketsAndATailThatWaits) {
    using us = std::chrono::microseconds;
    // 258 bytes at 403200 baud, a byte every 24.8 us: the 62nd has come at 1538 us, the 248th
    // at 6151 us, the tail's first at 6176 us.
    const auto through = [](std::chrono::milliseconds latency) {
        // 258 bytes at 403200 baud sent at once, then moved into the chip with gatherFromLine.
        LinePacer line(403200);
        line.enqueue(258, Time(0));
        UsbAdapter adapter(latency);
        gatherFromLine(line, adapter, 10ms);
        EXPECT_EQ(line.waiting(), 0u) << "all of it is in the chip";
        return adapter;
    };
    const UsbAdapter slow = through(16ms);
    EXPECT_EQ(slow.delivered(us(1'999)), 0u);
    // The first full packet goes at the frame after 1538 us.
    EXPECT_EQ(slow.delivered(us(2'000)), 62u);
    // 248 bytes is four full packets; the fourth's last byte at 6151 us goes at 7000 us.
    EXPECT_EQ(slow.delivered(us(7'000)), 248u);
    EXPECT_EQ(slow.delivered(us(22'999)), 248u) << "the tail waits for the timer";
    // The 10-byte tail starts at 6176 us, its 16 ms timer runs out at 22 176 us, and it goes at
    // the 23 000 us frame.
    EXPECT_EQ(slow.delivered(us(23'000)), 258u);
    // At 1 ms the timer runs out before a packet fills: what came in 1 ms goes, 41 bytes.
    const UsbAdapter quick = through(1ms);
    EXPECT_EQ(quick.delivered(us(2'000)), 41u);
    // At 1 ms nothing waits long, so all 258 bytes are through by 8000 us.
    EXPECT_EQ(quick.delivered(us(8'000)), 258u);
}

TEST(UsbAdapterTest, TakenBytesAreGoneAndTheBusMovesOnlyAtFrames) {
    using us = std::chrono::microseconds;
    UsbAdapter adapter(16ms);
    EXPECT_FALSE(adapter.nextDelivery()) << "nothing held";
    // One full packet and a 5-byte tail.
    adapter.received(62, us(0), us(1'500));
    adapter.received(5, us(1'525), us(1'625));
    // The 67 held bytes leave 57 free.
    EXPECT_EQ(adapter.room(), 57u);
    // The timer counts from the tail's first byte: 1525 + 16 000 = 17 525 us.
    EXPECT_EQ(adapter.timerRunsOut(), us(17'525));
    // Taking part of the delivered packet leaves the rest delivered and ready: 62 - 40 = 22.
    adapter.take(40, us(2'000));
    EXPECT_EQ(adapter.delivered(us(2'000)), 22u);
    adapter.take(22, us(2'000));
    // With the full packet taken, only the tail is left. It goes at the first frame after its
    // timer runs out at 17 525 us.
    EXPECT_EQ(adapter.nextDelivery(), us(18'000));
    EXPECT_EQ(adapter.delivered(us(18'000)), 5u);
    adapter.take(5, us(18'000));
    EXPECT_FALSE(adapter.nextDelivery());
    // All taken, so nothing is delivered at any later moment.
    EXPECT_EQ(adapter.delivered(us(99'000)), 0u);

    // nextFrame rounds up to a whole millisecond, and a time already on one stays as it is.
    EXPECT_EQ(UsbAdapter::nextFrame(us(0)), us(0));
    EXPECT_EQ(UsbAdapter::nextFrame(us(1)), us(1'000));
    EXPECT_EQ(UsbAdapter::nextFrame(us(1'000)), us(1'000));
}

// The same mistake reads the same in every program that reads a command line.
TEST(CommandLineWordingTest, EveryProgramRefusesTheSameMistakeInTheSameWords) {
    using Words = std::vector<std::string_view>;
    const auto server = [](Words w) { return parseServerOptions(w).error; };
    // The controller's mistakes follow "--port p stat", so they are read as options after a
    // command.
    const auto controller = [](Words w) {
        w.insert(w.begin(), {"--port", "p", "stat"});
        return parseControllerArgs(w).error;
    };
    const auto relay = [](Words w) { return parseRelayOptions(w).error; };
    struct Row {
        Words serverWords;
        Words controllerWords;
        Words relayWords;
        std::string says;
    };
    // Each program gets what it needs around the mistake, so only the mistake differs. The last
    // row has no relay words, and the relay check is skipped when its words are empty.
    const std::vector<Row> rows = {
        {{"--frob"}, {"--frob"}, {"--frob"}, "unknown option \"--frob\" (see --help)"},
        {{"--frob=1"}, {"--frob=1"}, {"--frob=1"}, "unknown option \"--frob\" (see --help)"},
        {{"--headless", "--port", "p", "--baud"}, {"--baud"}, {"--baud"}, "--baud needs a value"},
        {{"--headless", "--port", "p", "--baud", "--sync"},
         {"--baud", "--head"},
         {"--baud", "--unpaced"},
         "--baud needs a value"},
        {{"--headless", "--port", "p", "--baud", "1"},
         {"--baud", "1"},
         {},
         "baud rate \"1\" is not one of 403200, 460800, 230400, 76800, 57600, 38400, 19200 or "
         "9600"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(server(row.serverWords), row.says) << "corvid-server";
        EXPECT_EQ(controller(row.controllerWords), row.says) << "corvid-controller";
        if (!row.relayWords.empty()) {
            EXPECT_EQ(relay(row.relayWords), row.says) << "corvid-line-relay";
        }
    }
    // A flag given a value, and a number out of range: the option's own name, then the same words.
    EXPECT_EQ(server({"--headless=1", "--port", "p"}), "\"--headless\" takes no value");
    EXPECT_EQ(controller({"--head=1"}), "\"--head\" takes no value");
    EXPECT_EQ(relay({"--unpaced=1"}), "\"--unpaced\" takes no value");
    EXPECT_EQ(server({"--headless", "--port", "p", "--protect", "16"}),
              "--protect \"16\" is not a drive from 0 to 15");
    EXPECT_EQ(controller({"--drive", "256"}), "--drive \"256\" is not a number from 0 to 255");
    EXPECT_EQ(relay({"--chunk", "4097"}), "--chunk \"4097\" is not a number from 1 to 4096");
}

}  // namespace
}  // namespace corvid
