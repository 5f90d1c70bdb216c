/*
 * Serves the track transfers the poller dispatches. A READ is checked, read from the drive image
 * into trackBuf and sent at once as one block. A WRIT is answered straight away with an accept or
 * refuse status. Once a write is accepted, a BlockWait holds the request and a deadline, and
 * serveBlock() gathers the track plus two more bytes across calls without waiting. When the block
 * is whole or the deadline has passed, endExchange() clears the wait and sends WSTA. trackBuf is
 * shared by reads and writes, and at most one write waits at a time.
 */
#include "core/protocol/transfers.h"

#include <span>
#include <string>
#include <utility>

#include "core/display/activity_model.h"
#include "core/images/drive_slots.h"
#include "core/protocol/data_phase.h"
#include "core/protocol/serial_port.h"
#include "core/protocol/service_events.h"

namespace corvid {

namespace {
// "READ" and "WRIT" light the head lamp of the addressed drive.
constexpr std::int32_t kHeadLoaded = 255;
}  // namespace

TrackTransfers::TrackTransfers(SerialPort& serial, DriveSlots& slots, ActivityModel& model,
                               ServiceEvents& sink, SteadyClock now)
    : port(serial), driveFiles(slots), indicators(model), events(sink), clock(std::move(now)) {}

void TrackTransfers::HandleRead(const CommandPacket& packet) {
    const TrackRequest request = decodeTrackRequest(packet);
    // An empty slot gets no reply at all; only the event records why.
    if (!driveFiles.isLoaded(request.driveNum)) {
        events.readUnanswered(request, SilentRead::EmptySlot);
        return;
    }
    // This is checked before the length sizes the span over trackBuf.
    if (request.trackLen > kMaxTrackLen) {
        events.readUnanswered(request, SilentRead::TooLong);
        return;
    }
    indicators.UpdateIndicators(request.driveNum, kHeadLoaded, request.trackNum, request.trackLen);

    const auto len = static_cast<std::size_t>(request.trackLen);
    const std::span<std::uint8_t> data(trackBuf.data(), len);
    // A short read from the image sends nothing, so the controller gets no reply.
    if (driveFiles.readTrack(request.driveNum, static_cast<std::uint64_t>(request.imageOffset()),
                             data) != len) {
        events.readUnanswered(request, SilentRead::ShortImage);
        return;
    }
    port.write(encodeTrackBlock(trackBuf, len));
    events.trackSent(request);
}

void TrackTransfers::HandleWrite(const CommandPacket& packet) {
    const TrackRequest request = decodeTrackRequest(packet);
    // A refusal for an empty slot can be overridden only by another refusal. An over-long request
    // skips the lamps whatever the slot.
    WritStatus status =
        driveFiles.isLoaded(request.driveNum) ? WritStatus::Accepted : WritStatus::Refused;
    if (request.trackLen > kMaxTrackLen) {
        status = WritStatus::Refused;
    } else {
        indicators.UpdateIndicators(request.driveNum, kHeadLoaded, request.trackNum,
                                    request.trackLen);
        // The refusal status tells the controller no block is wanted: the image stays as it
        // is and no data phase is waited for.
        if (driveFiles.isProtected(request.driveNum)) {
            status = WritStatus::Refused;
            events.writeRefused(request, RefusedWrite::WriteProtected);
        }
    }

    // The reply goes out whether the write was accepted or refused.
    SendReply(port, "WRIT", static_cast<std::uint16_t>(status), 0);
    events.replySent("WRIT", static_cast<std::uint16_t>(status));
    if (status == WritStatus::Refused) {
        return;
    }

    // The deadline counts from the moment the reply is on its way, as a read begun after it
    // would. Bytes already queued are taken at once.
    const auto blockSize = static_cast<std::size_t>(request.trackLen) + 2;
    // received starts at 0, and it indexes trackBuf from its start.
    wait = BlockWait{request, clock() + dataPhaseLength(blockSize, lineRate), 0};
    serveBlock();
}

std::size_t TrackTransfers::serveBlock() {
    if (!wait) {
        return 0;
    }
    const std::size_t blockSize = static_cast<std::size_t>(wait->request.trackLen) + 2;
    // Only the rest of the block is asked for, so bytes of the next packet stay queued. Example: a
    // 256-byte track makes a 258-byte block, so after 100 bytes at most 158 are read.
    const std::size_t got = port.readAvailable(
        std::span<std::uint8_t>(trackBuf.data() + wait->received, blockSize - wait->received));
    wait->received += got;
    if (wait->received == blockSize) {
        const std::span<const std::uint8_t> block(trackBuf.data(), blockSize);
        // Once the block is whole, the checksum alone decides the outcome; the deadline is not
        // checked, so a complete block is stored even if it came late.
        endExchange(BlockChecksumMatches(block) ? storeTrack(wait->request) : WstaStatus::BadBlock);
    } else if (clock() >= wait->deadline) {
        endExchange(WstaStatus::BadBlock);
    }
    return got;
}

void TrackTransfers::abandonBlock() {
    if (wait) {
        endExchange(WstaStatus::BadBlock);
    }
}

void TrackTransfers::endExchange(WstaStatus outcome) {
    // The wait is cleared before the reply, so waitingForBlock() is already false when the events
    // run.
    wait.reset();
    SendReply(port, "WSTA", static_cast<std::uint16_t>(outcome), 0);
    events.replySent("WSTA", static_cast<std::uint16_t>(outcome));
}

WstaStatus TrackTransfers::storeTrack(const TrackRequest& request) {
    const auto len = static_cast<std::size_t>(request.trackLen);
    // The slot is as it was when the write was accepted: whoever changes a drive waits
    // while its exchange is in progress.
    const std::span<const std::uint8_t> data(trackBuf.data(), len);
    const TrackWriteResult result = driveFiles.writeTrack(
        request.driveNum, static_cast<std::uint64_t>(request.imageOffset()), data);
    // A stopped history is reported, yet the write may still succeed.
    if (result.historyStopped) {
        events.historyStopped("drive " + std::to_string(request.driveNum) +
                              ": the image's history stopped and its checkpoints were dropped: " +
                              driveFiles.historyTrouble());
    }
    if (!result.written) {
        return WstaStatus::ShortWrite;
    }
    // With syncWrites set, a failed flush also counts as a short write.
    if (syncWrites && !driveFiles.flush(request.driveNum)) {
        return WstaStatus::ShortWrite;
    }
    return WstaStatus::Written;
}

}  // namespace corvid
