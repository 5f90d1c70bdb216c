/*
 * Relays each drive service event to `next`, first moving the line counters for it, then calling
 * notify so a listener learns which part of the session changed. Packets and replies are read
 * together: packetReceived keeps the decoded request of each "WRIT", writeRefused records whether
 * a refusal was for protection, and replySent chooses the fault or the written-track count from
 * those two. Every command packet also stamps lastPacket from the clock and tells the line that
 * the peer spoke.
 */
#include "core/session/counted_line.h"

namespace corvid {

void CountingEvents::packetReceived(const CommandPacket& packet) {
    switch (packet.command()) {
        case Command::Read:
            counters.packet(PacketCount::Read);
            break;
        case Command::Write:
            counters.packet(PacketCount::Write);
            // The request is kept so the "WRIT" or "WSTA" reply that follows can be charged to its
            // drive and track; the flag is cleared so a protection refusal of an earlier write
            // does not carry over to this one.
            write = decodeTrackRequest(packet);
            refusedProtected = false;
            break;
        case Command::Stat:
            counters.packet(PacketCount::Stat);
            break;
        case Command::Other:
            // Counted with its drop.
            break;
    }
    // Stamped for every command packet, an Other one included; lastPacketAt reads it.
    lastPacket = clock();
    if (line != nullptr) {
        line->heardPacket();
    }
    // Counters move before the event is passed on, and notify runs last, so a listener sees counts
    // that already include this packet.
    next.packetReceived(packet);
    notify(SessionChange::Packet);
}

void CountingEvents::packetDropped(DropReason reason, std::span<const std::uint8_t> bytes) {
    switch (reason) {
        case DropReason::BadChecksum:
            counters.fault(LineFault::BadChecksum, clock());
            break;
        case DropReason::UnknownCommand:
            counters.fault(LineFault::UnknownCommand, clock());
            break;
        case DropReason::CutByQuietPoll:
            counters.fault(LineFault::CutByQuietPoll, clock());
            break;
    }
    next.packetDropped(reason, bytes);
    notify(SessionChange::Line);
}

void CountingEvents::replySent(std::string_view letters, std::uint16_t param1) {
    // Example: a refused "WRIT" longer than kMaxTrackLen with no protection refusal before it
    // counts as WriteRefusedTooLong; with neither cause it counts as WriteRefusedEmpty.
    if (letters == "WRIT" && param1 == static_cast<std::uint16_t>(WritStatus::Refused)) {
        // The service refuses a length it cannot serve before it looks at the drive.
        const LineFault why = refusedProtected                ? LineFault::WriteRefusedProtected
                              : write.trackLen > kMaxTrackLen ? LineFault::WriteRefusedTooLong
                                                              : LineFault::WriteRefusedEmpty;
        counters.fault(why, clock());
    } else if (letters == "WSTA") {
        switch (static_cast<WstaStatus>(param1)) {
            case WstaStatus::Written:
                // Charged to the drive and track of the "WRIT" kept by packetReceived.
                counters.trackWritten(write.driveNum, write.trackNum);
                break;
            case WstaStatus::BadBlock:
                counters.fault(LineFault::BadBlock, clock());
                break;
            case WstaStatus::ShortWrite:
                counters.fault(LineFault::ShortWrite, clock());
                break;
        }
    }
    next.replySent(letters, param1);
    notify(SessionChange::Line);
}

void CountingEvents::trackSent(const TrackRequest& request) {
    counters.trackRead(request.driveNum, request.trackNum);
    next.trackSent(request);
    notify(SessionChange::Line);
}

void CountingEvents::readUnanswered(const TrackRequest& request, SilentRead why) {
    switch (why) {
        case SilentRead::EmptySlot:
            counters.fault(LineFault::ReadEmptySlot, clock());
            break;
        case SilentRead::TooLong:
            counters.fault(LineFault::ReadTooLong, clock());
            break;
        case SilentRead::ShortImage:
            counters.fault(LineFault::ReadShortImage, clock());
            break;
    }
    next.readUnanswered(request, why);
    notify(SessionChange::Line);
}

void CountingEvents::writeRefused(const TrackRequest& request, RefusedWrite why) {
    // Only records the cause for replySent to read; the refused reply that follows does the
    // counting and the notify.
    refusedProtected = why == RefusedWrite::WriteProtected;
    next.writeRefused(request, why);
}

}  // namespace corvid
