/*
 * Builds the Prometheus text exposition of the line counters, the port's state and each drive's
 * mount into one string. A Writer appends each family's HELP and TYPE lines and then its samples.
 * faults() walks the kFaultSamples table to gather every LineFault filed under one family.
 * metricsText writes the line families, then the port families, then each drive family with one
 * sample per drive. metricsReply wraps the text in a 200 reply, or a 404 when the control keeps no
 * counters.
 */
#include "frontend/control_page/metrics_text.h"

#include <array>
#include <cstdint>

namespace corvid::control {

namespace {

// Where each fault is counted: its family and the kind it is there.
struct FaultSample {
    // The fault whose count the sample carries, read through counters.faultCount.
    LineFault fault;
    // Compared by content with the family name passed to faults(), so a family picks up every
    // entry spelled the same.
    const char* family;
    // Value of the sample's "reason" label. A nullptr gives one unlabelled sample, used by
    // families that hold a single fault.
    const char* reason;
};
// Table order is the order the samples appear within each family.
constexpr std::array<FaultSample, kLineFaults> kFaultSamples{{
    {LineFault::BadChecksum, "corvid_packets_dropped_total", "bad_checksum"},
    {LineFault::UnknownCommand, "corvid_packets_dropped_total", "unknown_command"},
    {LineFault::CutByQuietPoll, "corvid_packets_dropped_total", "cut_by_quiet_poll"},
    {LineFault::WriteRefusedEmpty, "corvid_writes_refused_total", "empty_drive"},
    {LineFault::WriteRefusedTooLong, "corvid_writes_refused_total", "too_long"},
    {LineFault::WriteRefusedProtected, "corvid_writes_refused_total", "write_protected"},
    {LineFault::BadBlock, "corvid_blocks_bad_total", nullptr},
    {LineFault::ShortWrite, "corvid_writes_failed_total", nullptr},
    {LineFault::ReadEmptySlot, "corvid_reads_unanswered_total", "empty_drive"},
    {LineFault::ReadTooLong, "corvid_reads_unanswered_total", "too_long"},
    {LineFault::ReadShortImage, "corvid_reads_unanswered_total", "past_image_end"},
}};

// Collects the whole exposition in text. A family's header must be written before its samples, and
// each family only once.
class Writer {
  public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // labels is an already formatted list such as drive="1",since="mount". For example,
    // sample("x", "drive=\"1\"", 5) appends x{drive="1"} 5 and a line feed, and empty labels give
    // just x 5.
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        text.append(name);
        if (!labels.empty()) {
            text.append("{").append(labels).append("}");
        }
        text.append(" ").append(std::to_string(value)).append("\n");
    }
    std::string text;
};

// Only the value is escaped, the name is written as given. For example, label("reason",
// "too_long") gives reason="too_long".
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

std::string driveLabel(std::int32_t drive) {
    return label("drive", std::to_string(drive));
}

// Writes the family header, then one sample for each table entry filed under the family, in table
// order. For example, corvid_writes_refused_total gets three samples, with the reasons
// empty_drive, too_long and write_protected.
void faults(Writer& out, const LineCounters& counters, std::string_view family,
            std::string_view type, std::string_view help) {
    out.family(family, type, help);
    for (const FaultSample& sample : kFaultSamples) {
        if (family == sample.family) {
            // A null reason leaves the labels empty, so the line reads like
            // corvid_blocks_bad_total 4.
            out.sample(family, sample.reason ? label("reason", sample.reason) : std::string(),
                       counters.faultCount(sample.fault));
        }
    }
}

}  // namespace

// Only the three characters the format escapes are changed, and every other byte, other control
// characters included, is copied as it is. For example, a"b becomes a\"b. The reserve covers the
// unescaped length only, so escapes grow the string past it.
std::string escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            escaped.append("\\\\");
        } else if (c == '"') {
            escaped.append("\\\"");
        } else if (c == '\n') {
            escaped.append("\\n");
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

std::string metricsText(const LineCounters& counters, const std::vector<DriveState>& drives,
                        const LinkState& link) {
    Writer out;
    out.family("corvid_packets_total", "counter", "Valid command packets received, by command.");
    // One sample per command, always in this order, each labelled with its packetCountName.
    for (PacketCount kind : {PacketCount::Read, PacketCount::Write, PacketCount::Stat}) {
        out.sample("corvid_packets_total", label("command", packetCountName(kind)),
                   counters.packetCount(kind));
    }
    faults(out, counters, "corvid_packets_dropped_total", "counter",
           "Received bytes dropped without an answer, by reason.");
    faults(out, counters, "corvid_writes_refused_total", "counter",
           "WRIT requests refused, by reason.");
    faults(out, counters, "corvid_blocks_bad_total", "counter",
           "Track blocks that came bad or late (WSTA status 2).");
    faults(out, counters, "corvid_writes_failed_total", "counter",
           "Track blocks the image could not take (WSTA status 3).");
    faults(out, counters, "corvid_reads_unanswered_total", "counter",
           "READ requests given no track block, by reason.");
    out.family("corvid_line_received_bytes_total", "counter", "Bytes read from the line.");
    out.sample("corvid_line_received_bytes_total", {}, counters.bytesReceived());
    out.family("corvid_line_sent_bytes_total", "counter", "Bytes written to the line.");
    out.sample("corvid_line_sent_bytes_total", {}, counters.bytesSent());

    out.family("corvid_port_up", "gauge", "1 while the serial port is open.");
    // Compared by name, so corvid_port_up is 1 only while portStateName gives "open".
    const std::string_view state = portStateName(link.port.state);
    out.sample("corvid_port_up", {}, state == "open" ? 1 : 0);
    out.family("corvid_port_state", "gauge", "The serial port's state: 1 for the one it is in.");
    // Exactly one of the four samples is 1 when the state's name is one of them. A name outside
    // this list leaves all four at 0.
    for (const std::string_view each : {"closed", "open", "failed", "lost"}) {
        out.sample("corvid_port_state", label("state", each), each == state ? 1 : 0);
    }
    out.family("corvid_port_info", "gauge", "The serial port's name and rate, always 1.");
    // Two labels joined by a comma, for example port="COM3",baud="9600". The name is escaped
    // through label().
    out.sample(
        "corvid_port_info",
        label("port", link.port.name) + "," + label("baud", std::to_string(link.port.baudRate)), 1);
    // Zero stands for no valid packet yet, and then the whole family is left out. The division
    // truncates milliseconds to whole seconds, for example 12999 ms gives 12.
    if (link.lastPacketUnixMs != 0) {
        out.family("corvid_last_packet_timestamp_seconds", "gauge",
                   "When the last valid packet arrived, in seconds since the Unix epoch.");
        out.sample("corvid_last_packet_timestamp_seconds", {},
                   static_cast<std::uint64_t>(link.lastPacketUnixMs / 1000));
    }

    struct DriveFamily {
        const char* name;
        const char* type;
        const char* help;
    };
    // The index of each family here is the case number that picks its value in the switch below,
    // so reordering this table means reordering the cases.
    constexpr std::array<DriveFamily, 7> kDriveFamilies{{
        {"corvid_drive_mounted", "gauge", "1 while the drive holds an image."},
        {"corvid_drive_write_protected", "gauge", "1 while the drive's image is write-protected."},
        {"corvid_drive_image_bytes", "gauge", "The size of the drive's image in bytes."},
        {"corvid_drive_reads_total", "counter", "Tracks read from the drive."},
        {"corvid_drive_writes_total", "counter", "Tracks written to the drive."},
        {"corvid_drive_tracks_read", "gauge", "Distinct tracks read since the image was mounted."},
        {"corvid_drive_tracks_written", "gauge",
         "Distinct tracks written since the image was mounted, or since its last checkpoint."},
    }};
    // Families are the outer loop and drives the inner one, so each family's samples follow its
    // own header as the format requires.
    for (std::size_t f = 0; f < kDriveFamilies.size(); ++f) {
        const DriveFamily& family = kDriveFamilies[f];
        out.family(family.name, family.type, family.help);
        for (const DriveState& drive : drives) {
            // Counts are looked up by the drive's number, not by its position in drives.
            const DriveCounters& counts = counters.drive(drive.drive);
            const std::string labels = driveLabel(drive.drive);
            const bool loaded = drive.image.has_value();
            switch (f) {
                case 0:
                    out.sample(family.name, labels, loaded ? 1 : 0);
                    break;
                case 1:
                    // An empty drive reports 0 whatever its writeProtected field holds.
                    out.sample(family.name, labels, loaded && drive.writeProtected ? 1 : 0);
                    break;
                case 2:
                    // An empty drive's size is reported as 0, not drive.bytes.
                    out.sample(family.name, labels, loaded ? drive.bytes : 0);
                    break;
                case 3:
                    out.sample(family.name, labels, counts.reads);
                    break;
                case 4:
                    out.sample(family.name, labels, counts.writes);
                    break;
                case 5:
                    out.sample(family.name, labels,
                               static_cast<std::uint64_t>(tracksTouched(counts.readSinceMount)));
                    break;
                // Index 6 writes two samples, told apart by since="mount" and since="checkpoint".
                default:
                    out.sample(family.name, labels + "," + label("since", "mount"),
                               static_cast<std::uint64_t>(tracksTouched(counts.writtenSinceMount)));
                    out.sample(
                        family.name, labels + "," + label("since", "checkpoint"),
                        static_cast<std::uint64_t>(tracksTouched(counts.writesSinceCheckpoint)));
                    break;
            }
        }
    }
    return std::move(out.text);
}

// A missing LineCounters gives 404 through errorReply. Otherwise the reply is a 200 with the
// exposition's content type, and its last field is left empty.
Reply metricsReply(const DriveControl& control) {
    const LineCounters* counters = control.lineCounters();
    if (counters == nullptr) {
        return errorReply(404, "this server keeps no counters");
    }
    return Reply{200,
                 metricsText(*counters, control.drives(), control.link()),
                 std::string(kMetricsContentType),
                 {}};
}

}  // namespace corvid::control
