// Feeds arbitrary byte streams, in arbitrary chunks with quiet polls between them, to the
// poller with images on a disk in memory, each keeping its history, and checks what it does
// with them:
// - an image changes only through a "WRIT" whose block arrived whole with a good checksum,
//   and only in that track's bytes; past 64 KiB the disk is full, and such a write gets
//   "WSTA" 3 and changes nothing;
// - every byte sent is a well-formed reply packet or a track block answering a "READ";
// - the history, read back after the drives are unmounted, lists every checkpoint that bytes
//   were written after, and a revert to the oldest, and to the one before the newest, puts
//   the image back byte for byte as it was then.
//
// Input: a control byte, then data. Control c from 0x80 to 0xBE is a tick with nothing new
// (a quiet poll), 0xBF a whole quiet spell (the line goes quiet: a checkpoint of what was
// written), 0xC0 and above a low-latency wake-up; below 0x80 the next (c & 0x3F) + 1 bytes
// arrive, and one tick runs unless bit 6 is set (more bytes arrive first, as a block does
// behind its packet).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/display/drive_display.h"
#include "core/protocol/protocol.h"
#include "crashing_disk.h"

namespace {

using namespace corvid;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "poller fuzz: %s\n", what);
    std::abort();
}

// A line whose bytes have all arrived; the data phase takes what is queued and otherwise
// runs into its time-out at once (the harness moves the clock to its deadline).
class FuzzPort final : public SerialPort {
  public:
    bool isOpen() const override { return true; }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override {
        const bool inBlock = poller != nullptr && poller->waitingForBlock();
        if (inBlock && !wasInBlock) {
            lastBlock.clear();
        }
        wasInBlock = inBlock;
        return take(buf, inBlock ? &lastBlock : nullptr);
    }
    std::size_t readWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds) override {
        return take(buf, nullptr);
    }
    void write(std::span<const std::uint8_t> data) override {
        writes.push_back({sent.size(), data.size()});
        sent.insert(sent.end(), data.begin(), data.end());
    }

    // What has arrived and is not read yet: queue[head...].
    Bytes queue;
    std::size_t head = 0;
    // Each write, as where it starts in `sent` and its length: one buffer for all of them.
    std::vector<std::pair<std::size_t, std::size_t>> writes;
    Bytes sent;
    // The bytes the last data phase took.
    Bytes lastBlock;
    const RequestPoller* poller = nullptr;

    std::span<const std::uint8_t> written(std::size_t i) const {
        return std::span(sent).subspan(writes[i].first, writes[i].second);
    }
    bool drained() const { return head == queue.size(); }
    void arrive(const std::uint8_t* from, std::size_t count) {
        if (drained()) {
            queue.clear();
            head = 0;
        }
        queue.insert(queue.end(), from, from + count);
    }

  private:
    bool wasInBlock = false;
    std::size_t take(std::span<std::uint8_t> buf, Bytes* copy) {
        const std::size_t n = std::min(buf.size(), queue.size() - head);
        // Most polls find nothing: a quiet spell is hundreds of them.
        if (n == 0) {
            return 0;
        }
        const auto from = queue.begin() + static_cast<std::ptrdiff_t>(head);
        std::copy_n(from, n, buf.begin());
        if (copy != nullptr) {
            copy->insert(copy->end(), from, from + static_cast<std::ptrdiff_t>(n));
        }
        head += n;
        return n;
    }
};

// Past this the memory disk is full: a "WRIT" may reach 32 MiB into an image, and a run that
// grew one so far would spend its time copying it.
constexpr std::uint64_t kImageCapBytes = 64u << 10;

struct Image {
    std::int32_t drive = 0;
    Bytes shadow;  // what the image must hold
    testing::CrashingDisk disk;
    // What the image held at each checkpoint its history took, and the checkpoints that
    // bytes were written after: those must be kept.
    std::map<std::uint64_t, Bytes> checkpoints;
    std::set<std::uint64_t> mustKeep;
    std::uint64_t newest = 0;
    bool writtenSinceNewest = false;
};

// A fixed clock: the history asks for the time at every checkpoint.
std::int64_t fixedNow() {
    return 1'800'000'000'000;
}

HistorySettings historyOn() {
    return {true, kDefaultHistoryLimitBytes, false, fixedNow};
}

// A checkpoint that bytes were written after must outlive the run.
void settleCheckpoint(Image& image) {
    if (image.writtenSinceNewest) {
        image.mustKeep.insert(image.newest);
    }
    image.writtenSinceNewest = false;
}

// The newest checkpoint of the drive's history stands for what the image holds now.
void noteCheckpoint(DriveSlots& slots, Image& image) {
    const DriveHistory history = slots.history(image.drive);
    if (!history.error.empty() || history.checkpoints.empty()) {
        fail("a drive keeps no history");
    }
    settleCheckpoint(image);
    image.newest = history.checkpoints.back().id;
    image.checkpoints[image.newest] = image.shadow;
}

// The history, as the unmount left it, lists every checkpoint that bytes were written after,
// and a revert puts back what the image held at the checkpoint.
void checkHistory(Image& image) {
    // Nothing is kept on disk until the image is first written.
    if (!image.disk.folderMade) {
        if (image.shadow != image.checkpoints.begin()->second) {
            fail("an image was written with no history kept");
        }
        return;
    }
    std::unique_ptr<StoredFile> file = image.disk.image();
    std::string error;
    std::string notice;
    std::unique_ptr<ImageHistory> history =
        ImageHistory::open(image.disk.historyFolder(), *file, historyOn(), error, notice);
    if (!history || !notice.empty()) {
        fail("the history cannot be read back whole");
    }
    settleCheckpoint(image);
    const std::vector<Checkpoint> listed = history->checkpoints();
    // Opening takes a checkpoint of the image as it is, unless the newest already is.
    if (!listed.empty() && image.checkpoints.count(listed.back().id) == 0) {
        image.checkpoints[listed.back().id] = image.shadow;
    }
    for (const std::uint64_t id : image.mustKeep) {
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const Checkpoint& c) { return c.id == id; })) {
            fail("a checkpoint written after is not in the history read back");
        }
    }
    // The oldest needs every segment after it; the one before the newest, after a revert to
    // the oldest, the segments that revert made. Each revert costs a pass over the history.
    std::vector<Checkpoint> targets;
    if (!listed.empty()) {
        targets.push_back(listed.front());
    }
    if (listed.size() > 2) {
        targets.push_back(listed[listed.size() - 2]);
    }
    for (const Checkpoint& kept : targets) {
        const auto then = image.checkpoints.find(kept.id);
        if (then == image.checkpoints.end()) {
            fail("the history lists a checkpoint never taken");
        }
        if (!history->revert(*file, kept.id, error) || !image.disk.imageHolds(then->second)) {
            fail("a revert does not put back what the image held at the checkpoint");
        }
    }
    history->close(*file);
}

// Checks the writes that answered one request, and keeps the shadows current.
void checkAnswer(const FuzzPort& port, std::size_t firstWrite, const CommandPacket& request,
                 std::vector<Image>& images, std::uint16_t mask) {
    const std::size_t count = port.writes.size() - firstWrite;
    if (count == 0) {
        return;
    }
    const auto w = [&](std::size_t i) { return port.written(i); };
    const auto same = [](std::span<const std::uint8_t> a, const auto& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    switch (request.command()) {
        case Command::Stat: {
            const CommandPacket expect = CommandPacket::make("STAT", 0, mask);
            if (count != 1 || !same(w(firstWrite), expect.bytes)) {
                fail("STAT answered with anything but the slot mask reply");
            }
            return;
        }
        case Command::Read: {
            const TrackRequest r = decodeTrackRequest(request);
            const std::span<const std::uint8_t> block = w(firstWrite);
            if (count != 1 || block.size() != static_cast<std::size_t>(r.trackLen) + 2 ||
                !BlockChecksumMatches(block)) {
                fail("READ answered with anything but one intact track block");
            }
            for (const Image& image : images) {
                if (image.drive == r.driveNum) {
                    const auto from = static_cast<std::size_t>(r.imageOffset());
                    if (from + r.trackLen > image.shadow.size() ||
                        !std::equal(block.begin(), block.end() - 2, image.shadow.begin() + from)) {
                        fail("READ sent bytes that are not the image's track");
                    }
                    return;
                }
            }
            fail("READ answered for a drive with no image");
        }
        case Command::Write: {
            const TrackRequest r = decodeTrackRequest(request);
            const auto packetIs = [&](std::size_t i, const char* letters, std::uint16_t status) {
                const CommandPacket p = CommandPacket::make(letters, status, 0);
                return same(w(i), p.bytes);
            };
            if (count == 1 && packetIs(firstWrite, "WRIT", 1)) {
                return;
            }
            if (count != 2 || !packetIs(firstWrite, "WRIT", 0)) {
                fail("WRIT answered with anything but a WRIT reply and one WSTA");
            }
            const bool whole = port.lastBlock.size() == static_cast<std::size_t>(r.trackLen) + 2 &&
                               BlockChecksumMatches(port.lastBlock);
            if (packetIs(firstWrite + 1, "WSTA", 2)) {
                if (whole) {
                    fail("a good block was called bad");
                }
                return;
            }
            // The disk is full past the cap: the write is refused whole.
            if (packetIs(firstWrite + 1, "WSTA", 3)) {
                if (!whole ||
                    static_cast<std::uint64_t>(r.imageOffset()) + r.trackLen <= kImageCapBytes) {
                    fail("WSTA 3 for a write the disk had room for");
                }
                return;
            }
            if (!packetIs(firstWrite + 1, "WSTA", 0) || !whole) {
                fail("WSTA 0 for a block that was not whole and good");
            }
            for (Image& image : images) {
                if (image.drive == r.driveNum) {
                    const auto from = static_cast<std::size_t>(r.imageOffset());
                    if (image.shadow.size() < from + r.trackLen) {
                        image.shadow.resize(from + r.trackLen, 0);
                    }
                    std::copy(port.lastBlock.begin(), port.lastBlock.end() - 2,
                              image.shadow.begin() + static_cast<std::ptrdiff_t>(from));
                    image.writtenSinceNewest = image.writtenSinceNewest || r.trackLen > 0;
                    return;
                }
            }
            fail("WRIT accepted for a drive with no image");
        }
        case Command::Other:
            fail("an answer to letters that name no request");
    }
}

// Sees every valid packet; when the next one comes, or a pass of the poller ends, the writes
// since the last one must answer it.
class Witness final : public ServiceEvents {
  public:
    Witness(const FuzzPort& port, std::vector<Image>& images) : port(port), images(images) {}

    void showPortError(std::string_view) override { fail("port error shown without a cause"); }
    void historyStopped(std::string_view) override { fail("the history stopped on a sound disk"); }
    void packetReceived(const CommandPacket& packet) override {
        settle();
        last = packet;
        pending = true;
        mark = port.writes.size();
    }

    void settle() {
        if (port.writes.size() == mark) {
            return;
        }
        if (!pending) {
            fail("bytes sent without a valid request");
        }
        checkAnswer(port, mark, last, images, mask);
        pending = false;
        mark = port.writes.size();
    }

    std::uint16_t mask = 0;

  private:
    const FuzzPort& port;
    std::vector<Image>& images;
    CommandPacket last{};
    bool pending = false;
    std::size_t mark = 0;
};

}  // namespace

// A run allocates well under 1 MiB (0.6 MiB at most over the seeds and what a minute of
// fuzzing finds from them) and frees it by its end: a quarantine of 1 MiB still holds all a
// run frees, so a use after free anywhere within the run is caught, while the memory comes
// back to the runs after it still in the cache (16 MiB cost a third of the runs).
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=1:max_malloc_fill_size=0:malloc_context_size=8";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Drives 0 and 3 hold small images, drive 9 an empty one; the rest are empty slots.
    std::vector<Image> images(3);
    images[0].drive = 0;
    images[1].drive = 3;
    images[2].drive = 9;
    FuzzPort port;
    NullDisplay display;
    Witness witness(port, images);
    SteadyTime now{};
    DriveServer server(port, display, witness, [&now] { return now; });
    port.poller = &server.poller;
    // Everything queued has been taken, so a block still short never gets whole.
    const auto timeOut = [&] {
        while (const std::optional<SteadyTime> deadline = server.poller.blockDeadline()) {
            now = *deadline;
            server.poller.serveBlock();
        }
    };
    server.driveFiles.setHistorySettings(historyOn());
    // Made once: filled byte by byte in every run, they would cost more than most runs.
    static const std::array<Bytes, 2> kStartImages = [] {
        std::array<Bytes, 2> start;
        for (std::size_t i = 0; i < start.size(); ++i) {
            start[i].resize(4096);
            for (std::size_t b = 0; b < start[i].size(); ++b) {
                start[i][b] = static_cast<std::uint8_t>(b * (i + 3));
            }
        }
        return start;
    }();
    images[0].shadow = kStartImages[0];
    images[1].shadow = kStartImages[1];
    for (Image& image : images) {
        image.disk.keepNothingForACrash();
        image.disk.setImage(image.shadow);
        const MountResult mounted = server.driveFiles.mount(MountRequest::elsewhere(
            image.drive, std::make_unique<testing::CappedImage>(image.disk.image(), kImageCapBytes),
            image.disk.historyFolder(), "d" + std::to_string(image.drive) + ".dsk"));
        if (!mounted.mounted || !mounted.historyNotice.empty()) {
            fail("cannot mount an image with its history");
        }
        noteCheckpoint(server.driveFiles, image);
    }
    witness.mask = server.driveFiles.loadedMask();

    std::int32_t quietBefore = 0;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        int ticks = control == 0xBF ? kQuietPolls : 1;
        const bool wake = control >= 0xC0;
        if ((control & 0x80) == 0) {
            const std::size_t len = std::min<std::size_t>((control & 0x3F) + 1, size - at);
            port.arrive(data + at, len);
            at += len;
            ticks = (control & 0x40) ? 0 : 1;
        }
        for (int t = 0; t < ticks; ++t) {
            if (wake) {
                server.poller.receive();
            } else {
                server.poller.tick();
            }
            timeOut();
            if (server.poller.pendingBytes() < 0 || server.poller.pendingBytes() > 9) {
                fail("a partial packet outside 0-9 bytes between ticks");
            }
            witness.settle();
            // The tick that made the spell quiet took the checkpoints.
            const std::int32_t quiet = server.poller.quietPolls();
            if (quiet == kQuietPolls && quietBefore != kQuietPolls) {
                for (Image& image : images) {
                    noteCheckpoint(server.driveFiles, image);
                }
            }
            quietBefore = quiet;
            // Past the spell nothing changes until bytes arrive.
            if (quiet > kQuietPolls) {
                break;
            }
        }
    }
    while (!port.drained()) {
        server.poller.tick();
        timeOut();
        witness.settle();
    }

    server.driveFiles.unmountAll();
    for (Image& image : images) {
        if (!image.disk.imageHolds(image.shadow)) {
            fail("an image holds bytes no acknowledged write put there");
        }
        checkHistory(image);
    }
    return 0;
}
