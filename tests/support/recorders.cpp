/*
 * Turns every display and session call into one readable text line, so a test can compare the
 * recorded vectors with the strings it expects. Port error messages go to their own vector, apart
 * from the trace of everything else. A test-supplied hook may run while a message is being shown.
 */
#include "recorders.h"

namespace corvid::testing {

// Lamps other than SerialRcv are named by their enum value: 0 to 3 give Enable0 to Enable3, and
// from 4 on the name is Head followed by the value modulo 4, so value 5 gives Head1.
std::string lampName(Lamp lamp) {
    const int i = static_cast<int>(lamp);
    if (lamp == Lamp::SerialRcv) {
        return "SerialRcv";
    }
    return (i < 4 ? "Enable" : "Head") + std::to_string(i % 4);
}

std::string colourName(LampColour colour) {
    switch (colour) {
        case LampColour::Grey:
            return "grey";
        case LampColour::Red:
            return "red";
        case LampColour::Lime:
            return "lime";
    }
    // Reached only for a value outside the three the switch names.
    return "?";
}

void RecordingDisplay::setTrackText(int drive, std::string_view text) {
    // The text is quoted so that leading or trailing spaces show: drive 1 with T 3 records text 1
    // 'T 3'.
    calls.push_back("text " + std::to_string(drive) + " '" + std::string(text) + "'");
}

void RecordingDisplay::setGauge(int drive, std::int32_t maximum, std::int32_t progress,
                                int percent) {
    // Progress comes before maximum: drive 0 at 40 of 80 and 50% records gauge 0 40/80 50%.
    calls.push_back("gauge " + std::to_string(drive) + " " + std::to_string(progress) + "/" +
                    std::to_string(maximum) + " " + std::to_string(percent) + "%");
}

void RecordingDisplay::setTrackCaption(int drive, std::string_view caption) {
    calls.push_back("caption " + std::to_string(drive) + " " + std::string(caption));
}

void RecordingDisplay::setLamp(Lamp lamp, LampColour colour) {
    calls.push_back("lamp " + lampName(lamp) + " " + colourName(colour));
}

void RecordingEvents::showPortError(std::string_view message) {
    // The message is stored before the hook runs, so a hook that inspects messages already sees
    // this one.
    messages.emplace_back(message);
    if (whileMessageShown) {
        whileMessageShown();
    }
}

void RecordingEvents::packetReceived(const CommandPacket& packet) {
    trace.push_back("received " + std::string(packet.letters()));
}

void RecordingEvents::packetDropped(DropReason reason, std::span<const std::uint8_t> bytes) {
    // Names are picked by the reason's numeric value, so their order has to follow the order of
    // DropReason. The line ends with how many bytes were dropped.
    static constexpr const char* kNames[] = {"bad checksum", "unknown command", "cut"};
    trace.push_back(std::string("dropped ") + kNames[static_cast<int>(reason)] + " " +
                    std::to_string(bytes.size()));
}

void RecordingEvents::replySent(std::string_view letters, std::uint16_t param1) {
    trace.push_back("reply " + std::string(letters) + " " + std::to_string(param1));
}

void RecordingEvents::trackSent(const TrackRequest& request) {
    trace.push_back("track " + std::to_string(request.trackLen));
}

void RecordingEvents::readUnanswered(const TrackRequest&, SilentRead why) {
    // Indexed by the SilentRead value, so these names have to keep that enum's order.
    static constexpr const char* kNames[] = {"empty slot", "too long", "short image"};
    trace.push_back(std::string("silent ") + kNames[static_cast<int>(why)]);
}

void RecordingEvents::writeRefused(const TrackRequest& request, RefusedWrite) {
    trace.push_back("write-protected drive " + std::to_string(request.driveNum));
}

void RecordingEvents::portChanged(const PortStatus& status) {
    // Indexed by the port state's value, so these names have to keep the order of that state enum.
    static constexpr const char* kNames[] = {"Closed", "Open", "Failed", "Lost", "Reopened"};
    trace.push_back(std::string("port ") + kNames[static_cast<int>(status.state)] + " " +
                    status.name);
}

void RecordingEvents::driveMounted(std::int32_t drive, const std::filesystem::path&) {
    trace.push_back("mounted " + std::to_string(drive));
}

void RecordingEvents::driveUnmounted(std::int32_t drive) {
    trace.push_back("unmounted " + std::to_string(drive));
}

void RecordingEvents::driveProtectionChanged(std::int32_t drive, bool on) {
    trace.push_back("protected " + std::to_string(drive) + (on ? " on" : " off"));
}

void RecordingEvents::driveReverted(std::int32_t drive, std::uint64_t checkpoint) {
    trace.push_back("reverted " + std::to_string(drive) + " to " + std::to_string(checkpoint));
}

void RecordingEvents::historyStopped(std::string_view line) {
    trace.push_back("history: " + std::string(line));
}

}  // namespace corvid::testing
