// Feeds arbitrary byte streams, in arbitrary chunks with quiet polls between them, to the
// poller with real image files, and checks what it does with them:
// - an image changes only through a "WRIT" whose block arrived whole with a good checksum,
//   and only in that track's bytes;
// - every byte sent is a well-formed reply packet or a track block answering a "READ".
//
// Input: a control byte, then data. Control c from 0x80 to 0xBF is a tick with nothing new
// (a quiet poll), 0xC0 and above a low-latency wake-up; below 0x80 the next (c & 0x3F) + 1
// bytes arrive, and one tick runs unless bit 6 is set (more bytes arrive first, as a block
// does behind its packet).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/display/drive_display.h"
#include "core/protocol/protocol.h"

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
        writes.emplace_back(data.begin(), data.end());
    }

    std::deque<std::uint8_t> queue;
    std::vector<Bytes> writes;
    // The bytes the last data phase took.
    Bytes lastBlock;
    const RequestPoller* poller = nullptr;

  private:
    bool wasInBlock = false;
    std::size_t take(std::span<std::uint8_t> buf, Bytes* copy) {
        std::size_t n = 0;
        while (n < buf.size() && !queue.empty()) {
            buf[n++] = queue.front();
            if (copy != nullptr) {
                copy->push_back(queue.front());
            }
            queue.pop_front();
        }
        return n;
    }
};

const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvid-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail("cannot make a scratch folder");
        }
        return std::filesystem::path(pattern);
    }();
    return dir;
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
}

struct Image {
    std::int32_t drive;
    std::filesystem::path path;
    Bytes shadow;  // what the file must hold
};

// Checks the writes that answered one request, and keeps the shadows current.
void checkAnswer(const FuzzPort& port, std::size_t firstWrite, const CommandPacket& request,
                 std::vector<Image>& images, std::uint16_t mask) {
    const std::size_t count = port.writes.size() - firstWrite;
    if (count == 0) {
        return;
    }
    const auto& w = port.writes;
    switch (request.command()) {
        case Command::Stat: {
            const CommandPacket expect = CommandPacket::make("STAT", 0, mask);
            if (count != 1 || w[firstWrite] != Bytes(expect.bytes.begin(), expect.bytes.end())) {
                fail("STAT answered with anything but the slot mask reply");
            }
            return;
        }
        case Command::Read: {
            const TrackRequest r = decodeTrackRequest(request);
            const Bytes& block = w[firstWrite];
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
                return w[i] == Bytes(p.bytes.begin(), p.bytes.end());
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Drives 0 and 3 hold small images, drive 9 an empty one; the rest are empty slots.
    std::vector<Image> images = {{0, scratch() / "d0.dsk", {}},
                                 {3, scratch() / "d3.dsk", {}},
                                 {9, scratch() / "d9.dsk", {}}};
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
    for (std::size_t i = 0; i < 2; ++i) {
        images[i].shadow.resize(4096);
        for (std::size_t b = 0; b < images[i].shadow.size(); ++b) {
            images[i].shadow[b] = static_cast<std::uint8_t>(b * (i + 3));
        }
    }
    for (Image& image : images) {
        writeFile(image.path, image.shadow);
        if (!server.mount(image.drive, image.path).mounted) {
            fail("cannot mount a scratch image");
        }
    }
    witness.mask = server.driveFiles.loadedMask();

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        int ticks = 1;
        const bool wake = control >= 0xC0;
        if ((control & 0x80) == 0) {
            const std::size_t len = std::min<std::size_t>((control & 0x3F) + 1, size - at);
            port.queue.insert(port.queue.end(), data + at, data + at + len);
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
        }
    }
    while (!port.queue.empty()) {
        server.poller.tick();
        timeOut();
        witness.settle();
    }

    server.driveFiles.unmountAll();
    for (const Image& image : images) {
        if (readFile(image.path) != image.shadow) {
            fail("an image holds bytes no acknowledged write put there");
        }
    }
    return 0;
}
