#include "core/protocol/transfers.h"

#include <span>
#include <string>

#include "core/display/activity_model.h"
#include "core/images/drive_slots.h"
#include "core/protocol/service_events.h"
#include "core/serial/serial_port.h"

namespace corvid {

namespace {
// "READ" and "WRIT" light the head lamp of the addressed drive.
constexpr std::int32_t kHeadLoaded = 255;
}  // namespace

TrackTransfers::TrackTransfers(SerialPort& serial, DriveSlots& slots, ActivityModel& model,
                               ServiceEvents& sink)
    : port(serial), driveFiles(slots), indicators(model), events(sink) {}

void TrackTransfers::HandleRead(const CommandPacket& packet) {
    const TrackRequest request = decodeTrackRequest(packet);
    if (!driveFiles.isLoaded(request.driveNum)) {
        events.readUnanswered(request, SilentRead::EmptySlot);
        return;
    }
    if (request.trackLen > kMaxTrackLen) {
        events.readUnanswered(request, SilentRead::TooLong);
        return;
    }
    indicators.UpdateIndicators(request.driveNum, kHeadLoaded, request.trackNum, request.trackLen);

    const auto len = static_cast<std::size_t>(request.trackLen);
    const std::span<std::uint8_t> data(trackBuf.data(), len);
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

    SendReply(port, "WRIT", static_cast<std::uint16_t>(status), 0);
    events.replySent("WRIT", static_cast<std::uint16_t>(status));
    if (status == WritStatus::Refused) {
        return;
    }

    const WstaStatus outcome = receiveTrack(request);
    SendReply(port, "WSTA", static_cast<std::uint16_t>(outcome), 0);
    events.replySent("WSTA", static_cast<std::uint16_t>(outcome));
}

WstaStatus TrackTransfers::receiveTrack(const TrackRequest& request) {
    const auto len = static_cast<std::size_t>(request.trackLen);
    const std::span<std::uint8_t> block(trackBuf.data(), len + 2);
    if (port.readWithin(block, dataTimeouts) != block.size() || !BlockChecksumMatches(block)) {
        return WstaStatus::BadBlock;
    }
    // The slot cannot change during the data phase: nothing else runs until this returns.
    const std::span<const std::uint8_t> data(trackBuf.data(), len);
    const TrackWriteResult result = driveFiles.writeTrack(
        request.driveNum, static_cast<std::uint64_t>(request.imageOffset()), data);
    if (result.historyStopped) {
        events.historyStopped("drive " + std::to_string(request.driveNum) +
                              ": the image's history stopped and its checkpoints were dropped: " +
                              driveFiles.historyTrouble());
    }
    if (!result.written) {
        return WstaStatus::ShortWrite;
    }
    if (syncWrites && !driveFiles.flush(request.driveNum)) {
        return WstaStatus::ShortWrite;
    }
    return WstaStatus::Written;
}

}  // namespace corvid
