/*
 * Turns bytes from the serial port into fixed-size command packets and acts on each one. tick()
 * and receive() both read through readMore() and accept(), which fill cmdBuf up to kPacketSize,
 * check it, and send valid packets to dispatch(): reads and writes go to TrackTransfers, while
 * STAT is answered here. While a write waits for its data block, both paths hand the port to
 * TrackTransfers instead, so block bytes never land in cmdBuf. emptyPoll() drops a half packet and
 * counts quiet polls toward the idle action. arrivedSinceTick links the two paths, so that bytes
 * taken by receive() keep the next tick from counting as empty.
 */
#include "core/protocol/poller.h"

#include <span>
#include <string>

#include "core/display/activity_model.h"
#include "core/images/drive_slots.h"
#include "core/protocol/serial_port.h"
#include "core/protocol/service_events.h"
#include "core/protocol/transfers.h"

namespace corvid {

namespace {
// The idle call names a drive outside 0-15, which greys every drive lamp.
constexpr std::int32_t kNoDrive = 16;
// "STAT" shows a track number, never a block: 1025 lies above the short-block limit.
constexpr std::int32_t kStatTrackLen = 1025;
}  // namespace

RequestPoller::RequestPoller(SerialPort& serial, DriveSlots& slots, ActivityModel& model,
                             TrackTransfers& tracks, ServiceEvents& sink)
    : port(serial), driveFiles(slots), indicators(model), transfers(tracks), events(sink) {}

void RequestPoller::reset() {
    cmdLen = 0;
    portError = false;
}

bool RequestPoller::tick() {
    exchangeEnded = false;
    if (transfers.waitingForBlock()) {
        // The flag is cleared but still counted, so bytes already served by receive() keep this
        // tick from looking empty even when serveBlock() finds nothing new.
        const bool arrived = arrivedSinceTick;
        arrivedSinceTick = false;
        return serveBlock() || arrived;
    }
    if (portError) {
        // Cleared first, so it is reported once even where reporting it ticks again.
        portError = false;
        events.showPortError(kPortErrorMessage);
        return arrivedSinceTick;
    }
    if (arrivedSinceTick) {
        // receive() has already accepted these bytes; this tick only reports them and skips the
        // poll, so it neither reads nor counts toward a quiet line.
        arrivedSinceTick = false;
        return true;
    }
    const std::size_t got = readMore();
    if (got == 0) {
        emptyPoll();
        return false;
    }
    accept(got);
    return true;
}

bool RequestPoller::receive() {
    exchangeEnded = false;
    std::size_t read = 0;
    // The loop stops at the byte cap, at the end of a write's exchange so its waiter runs first,
    // or at the first read that yields nothing.
    while (read < kReceiveBytesPerCall && !exchangeEnded) {
        const bool inBlock = transfers.waitingForBlock();
        const std::size_t got = inBlock ? transfers.serveBlock() : readMore();
        if (inBlock) {
            // This is set before got is tested, so a deadline that passes with no new bytes still
            // ends the loop and is reported.
            exchangeEnded = !transfers.waitingForBlock();
        }
        if (got == 0) {
            break;
        }
        arrivedSinceTick = true;
        read += got;
        if (!inBlock) {
            accept(got);
        }
    }
    return read > 0;
}

bool RequestPoller::serveBlock() {
    exchangeEnded = false;
    if (!transfers.waitingForBlock()) {
        return false;
    }
    const bool read = transfers.serveBlock() > 0;
    exchangeEnded = !transfers.waitingForBlock();
    return read;
}

void RequestPoller::abandonBlock() {
    // This is taken from the state before abandoning, so it is true only when a write was really
    // waiting and has now been answered.
    exchangeEnded = transfers.waitingForBlock();
    transfers.abandonBlock();
}

// Never asks for more than the rest of the current packet, so the bytes of the next one stay
// queued.
std::size_t RequestPoller::readMore() {
    const std::span<std::uint8_t> rest(cmdBuf.bytes.data() + cmdLen, kPacketSize - cmdLen);
    return port.readAvailable(rest);
}

void RequestPoller::accept(std::size_t got) {
    // Example: reads of 4 and then 6 bytes into a ten-byte packet bring cmdLen to 10. readMore()
    // never asks past the packet, so cmdLen can reach kPacketSize but never exceed it.
    cmdLen += static_cast<std::int32_t>(got);
    if (cmdLen < static_cast<std::int32_t>(kPacketSize)) {
        return;
    }
    // The count is reset before the check, so a bad packet is dropped whole and the next byte
    // starts a new packet.
    cmdLen = 0;
    if (!cmdBuf.isValid()) {
        events.packetDropped(DropReason::BadChecksum, cmdBuf.bytes);
        return;
    }
    // Only a valid packet restarts the quiet count; bad checksums do not keep the line awake.
    idleCount = 0;
    indicators.setSerialRcv(true);
    events.packetReceived(cmdBuf);
    dispatch(cmdBuf);
}

void RequestPoller::emptyPoll() {
    if (cmdLen > 0) {
        events.packetDropped(DropReason::CutByQuietPoll,
                             std::span<const std::uint8_t>(cmdBuf.bytes.data(), cmdLen));
        cmdLen = 0;
    }
    // Example: the 300th empty poll runs the idle action, and the 301st raises the count to 301.
    // From then on every poll returns here, so the count stays at 301.
    if (idleCount > kQuietPolls) {
        return;
    }
    ++idleCount;
    if (idleCount == kQuietPolls) {
        indicators.UpdateIndicators(kNoDrive, 0, 0, 0);
        indicators.setSerialRcv(false);
        // The writes of a busy spell become one checkpoint when the lamps go grey.
        if (!driveFiles.lineWentQuiet()) {
            events.historyStopped(
                "a checkpoint could not be written; the image's history "
                "stopped and its checkpoints were dropped: " +
                driveFiles.historyTrouble());
        }
    }
}

void RequestPoller::dispatch(const CommandPacket& packet) {
    switch (packet.command()) {
        case Command::Read:
            transfers.HandleRead(packet);
            break;
        case Command::Write:
            transfers.HandleWrite(packet);
            break;
        case Command::Stat:
            HandleStat(packet);
            break;
        case Command::Other:
            events.packetDropped(DropReason::UnknownCommand, packet.bytes);
            break;
    }
}

void RequestPoller::HandleStat(const CommandPacket& packet) {
    const StatRequest request = decodeStatRequest(packet);
    indicators.UpdateIndicators(request.driveNum, request.headStatus, request.trackNum,
                                kStatTrackLen);
    const std::uint16_t mask = driveFiles.loadedMask();
    // The first parameter is always 0, and the second carries the mask of loaded drives.
    SendReply(port, "STAT", 0, mask);
    events.replySent("STAT", mask);
}

}  // namespace corvid
