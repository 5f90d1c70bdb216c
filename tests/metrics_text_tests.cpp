// The metrics page against the rules of Prometheus' text exposition format (0.0.4).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "frontend/control_page/line_json.h"
#include "frontend/control_page/metrics_text.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;

// Filled by readExposition: the samples, each family's declared type, and a note for each broken
// rule.
struct Exposition {
    // Sample lines by series (name and labels as written) to value.
    std::map<std::string, std::string> samples;
    std::map<std::string, std::string> types;
    std::vector<std::string> problems;
};

// Reads the text as a scraper would and notes every line that breaks a rule.
Exposition readExposition(const std::string& text) {
    static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
    // A metric name, then optional braces of label="value" pairs whose values may escape only a
    // backslash, a quote or a line feed. Then one space and a number, NaN or ±Inf with nothing
    // after, so any extra field fails the line.
    static const std::regex kSample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? (-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?|NaN|[+-]Inf))");
    Exposition read;
    std::set<std::string> helped;
    std::set<std::string> sampled;
    std::istringstream lines(text);
    std::string line;
    // A last line without a line feed is noted, though getline still reads it.
    if (text.empty() || text.back() != '\n') {
        read.problems.push_back("the text does not end with a line feed");
    }
    while (std::getline(lines, line)) {
        std::smatch match;
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            // substr(7) drops "# HELP " or "# TYPE "; the name is the first word, and rest keeps
            // its leading space.
            std::istringstream words(line.substr(7));
            std::string name;
            std::string rest;
            words >> name;
            std::getline(words, rest);
            if (!std::regex_match(name, kName)) {
                read.problems.push_back("bad name: " + line);
            }
            // HELP or TYPE lines for a family must come before its first sample.
            if (sampled.contains(name)) {
                read.problems.push_back("comment after its samples: " + line);
            }
            // Position 2 is 'H' for HELP and 'T' for TYPE.
            if (line[2] == 'H') {
                if (!helped.insert(name).second) {
                    read.problems.push_back("a second HELP: " + line);
                }
                continue;
            }
            // substr(1) drops the space left in front of the type word.
            const std::string type = rest.empty() ? "" : rest.substr(1);
            if (type != "counter" && type != "gauge") {
                read.problems.push_back("unknown type: " + line);
            }
            if (!read.types.emplace(name, type).second) {
                read.problems.push_back("a second TYPE: " + line);
            }
            // The checker requires every counter family's name to end in _total.
            if (type == "counter" && !name.ends_with("_total")) {
                read.problems.push_back("a counter not ending in _total: " + line);
            }
            continue;
        }
        if (!std::regex_match(line, match, kSample)) {
            read.problems.push_back("not one sample: " + line);
            continue;
        }
        const std::string name = match[1];
        // A sample needs both a HELP and a TYPE line seen before it.
        if (!read.types.contains(name) || !helped.contains(name)) {
            read.problems.push_back("a sample before its HELP and TYPE: " + line);
        }
        sampled.insert(name);
        // The key is everything before the last space, the name and labels as written, so
        // different label values are different series.
        const std::string series = line.substr(0, line.rfind(' '));
        if (!read.samples.emplace(series, line.substr(line.rfind(' ') + 1)).second) {
            read.problems.push_back("the same series twice: " + line);
        }
    }
    return read;
}

TEST(MetricsText, FollowsTheExpositionRulesAndCarriesTheCounters) {
    LineCounters counters;
    counters.packet(PacketCount::Read);
    counters.packet(PacketCount::Read);
    counters.packet(PacketCount::Stat);
    counters.fault(LineFault::BadChecksum, 5s);
    counters.fault(LineFault::WriteRefusedProtected, 6s);
    counters.fault(LineFault::BadBlock, 7s);
    counters.received(1234);
    counters.sent(99);
    counters.trackRead(0, 3);
    counters.trackRead(0, 3);
    // Track 2047 of drive 1, the last index of a 2048-track map.
    counters.trackWritten(1, 2047);

    std::vector<DriveState> drives(4);
    for (std::int32_t d = 0; d < 4; ++d) {
        drives[static_cast<std::size_t>(d)].drive = d;
    }
    drives[0].image = "cpm.dsk";
    drives[0].bytes = 256256;
    drives[1].image = "big.dsk";
    drives[1].bytes = 8u << 20;
    drives[1].writeProtected = true;
    LinkState link;
    // A port name with a quote, a backslash and a line feed, which must come out escaped as
    // COM\"3\\\n in the label.
    link.port = {PortState::Open, "COM\"3\\\n", 460800, {}};
    // 1797334238250 ms is shown in whole seconds, 1797334238.
    link.lastPacketUnixMs = 1797334238250;

    const std::string text = control::metricsText(counters, drives, link);
    const Exposition read = readExposition(text);
    EXPECT_TRUE(read.problems.empty()) << ::testing::PrintToString(read.problems) << "\n" << text;

    const std::map<std::string, std::string> expected = {
        {R"(corvid_packets_total{command="read"})", "2"},
        {R"(corvid_packets_total{command="write"})", "0"},
        {R"(corvid_packets_total{command="stat"})", "1"},
        {R"(corvid_packets_dropped_total{reason="bad_checksum"})", "1"},
        {R"(corvid_packets_dropped_total{reason="cut_by_quiet_poll"})", "0"},
        {R"(corvid_writes_refused_total{reason="write_protected"})", "1"},
        {R"(corvid_blocks_bad_total)", "1"},
        {R"(corvid_writes_failed_total)", "0"},
        {R"(corvid_reads_unanswered_total{reason="past_image_end"})", "0"},
        {R"(corvid_line_received_bytes_total)", "1234"},
        {R"(corvid_line_sent_bytes_total)", "99"},
        {R"(corvid_port_up)", "1"},
        {R"(corvid_port_state{state="open"})", "1"},
        {R"(corvid_port_state{state="lost"})", "0"},
        {R"(corvid_port_info{port="COM\"3\\\n",baud="460800"})", "1"},
        {R"(corvid_last_packet_timestamp_seconds)", "1797334238"},
        {R"(corvid_drive_mounted{drive="0"})", "1"},
        {R"(corvid_drive_mounted{drive="2"})", "0"},
        {R"(corvid_drive_write_protected{drive="1"})", "1"},
        {R"(corvid_drive_image_bytes{drive="0"})", "256256"},
        {R"(corvid_drive_reads_total{drive="0"})", "2"},
        {R"(corvid_drive_writes_total{drive="1"})", "1"},
        {R"(corvid_drive_tracks_read{drive="0"})", "1"},
        {R"(corvid_drive_tracks_written{drive="1",since="mount"})", "1"},
        {R"(corvid_drive_tracks_written{drive="1",since="checkpoint"})", "1"},
    };
    for (const auto& [series, value] : expected) {
        const auto found = read.samples.find(series);
        ASSERT_NE(found, read.samples.end()) << series << "\n" << text;
        EXPECT_EQ(found->second, value) << series;
    }
    // No series may carry a label per track.
    for (const auto& [series, value] : read.samples) {
        EXPECT_EQ(series.find("track=\""), std::string::npos) << "a label per track: " << series;
    }
    // Four drives, each family once per drive: the text grows with drives, never with tracks.
    EXPECT_EQ(read.types.size(), 19u);
}

// Each text breaks one rule, so the checker must note at least one problem for it.
TEST(MetricsText, TheCheckerCatchesWhatBreaksTheRules) {
    const struct {
        const char* what;
        const char* text;
    } rows[] = {
        {"a sample with no TYPE", "corvid_x_total 1\n"},
        {"a counter without _total", "# HELP corvid_x x\n# TYPE corvid_x counter\ncorvid_x 1\n"},
        {"a bad name", "# HELP 9x x\n# TYPE 9x gauge\n9x 1\n"},
        {"two samples on a line",
         "# HELP corvid_x x\n# TYPE corvid_x gauge\ncorvid_x 1 corvid_x 2\n"},
        {"an unescaped quote",
         "# HELP corvid_x x\n# TYPE corvid_x gauge\ncorvid_x{a=\"b\"c\"} 1\n"},
        {"no last line feed", "# HELP corvid_x x\n# TYPE corvid_x gauge\ncorvid_x 1"},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(readExposition(row.text).problems.empty()) << row.what;
    }
}

TEST(LineJson, TheMapShowsEachTracksStateAndTheFaultsTheirTimes) {
    DriveCounters counts;
    counts.readSinceMount.set(1);
    counts.writtenSinceMount.set(2);
    counts.writtenSinceMount.set(3);
    counts.writesSinceCheckpoint[3] = 4;
    counts.writtenSinceMount.set(4);
    counts.writesSinceCheckpoint[4] = 200;
    // One character per track: '.' untouched, 'r' read, 'w' written. A digit is used when the
    // track was written since the checkpoint: 4 writes show as 4 and 200 show as 9.
    EXPECT_EQ(control::trackMap(counts, 6), ".rw49.");
    // Asking for 5000 tracks still gives kMappedTracks characters.
    EXPECT_EQ(control::trackMap(counts, 5000).size(), static_cast<std::size_t>(kMappedTracks));
    // A 256256-byte image maps to 77 tracks and an 8 MiB one to 2048.
    EXPECT_EQ(control::mappedTracksFor(256256), 77);
    EXPECT_EQ(control::mappedTracksFor(8u << 20), 2048);

    LineCounters counters;
    counters.fault(LineFault::BadChecksum, 10s);
    // Counter time 60 s matches the wall value 1 000 000 000, so a fault at 10 s shows 50 s
    // earlier, 1 000 000 000 - 50 000, in milliseconds.
    const control::CounterClock clock{60s, 1'000'000'000};
    const boost::json::object line = control::lineJson(counters, clock);
    EXPECT_EQ(line.at("faults").at("bad_checksum").at("count").as_uint64(), 1u);
    EXPECT_EQ(line.at("faults").at("bad_checksum").at("last").as_int64(), 1'000'000'000 - 50'000);
    // A fault that never happened has a null last time.
    EXPECT_TRUE(line.at("faults").at("bad_block").at("last").is_null());
    EXPECT_EQ(line.at("lastFault").as_int64(), 1'000'000'000 - 50'000);
}

}  // namespace
}  // namespace corvid
