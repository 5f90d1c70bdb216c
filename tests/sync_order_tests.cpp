// The order that makes --sync safe against a power cut: the track is written, then flushed to
// stable storage, and only then does "WSTA" status 0 go out. This program stands in for the C
// library's fdatasync (the server's flush on Linux) so that each flush is seen as it happens:
// it records how many replies the line had carried by then and what the image held, which is
// all that a file system that drops every write not yet flushed keeps at a cut.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace corvid {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::bytesOf;
using testing::imageByte;
using namespace std::chrono_literals;

// What the image held at one flush, and how far the conversation was.
struct Flush {
    std::size_t repliesBefore = 0;
    Bytes durable;
};

// What the stand-in fdatasync reports to, while a test watches.
struct FlushWatch {
    const testing::ScriptedPort* port = nullptr;
    std::vector<Flush> flushes;
    // Set: the flush fails with this errno after recording.
    std::optional<int> failWith;
};
FlushWatch* watch = nullptr;

Bytes wholeFileOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return {};
    }
    Bytes content(static_cast<std::size_t>(info.st_size));
    const ssize_t got = ::pread(fd, content.data(), content.size(), 0);
    content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return content;
}

}  // namespace
}  // namespace corvid

// The image's flush (ImageFile::flush) resolves to this definition in this program.
extern "C" int fdatasync(int fd) {
    using corvid::watch;
    if (watch != nullptr) {
        watch->flushes.push_back({watch->port->writes().size(), corvid::wholeFileOf(fd)});
        if (watch->failWith) {
            errno = *watch->failWith;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace corvid {
namespace {

class SyncOrderTest : public testing::ServerTest {
  protected:
    SyncOrderTest() {
        flushes.port = &port;
        watch = &flushes;
    }
    ~SyncOrderTest() override { watch = nullptr; }

    static Bytes reply(const char* letters, std::uint16_t status) {
        return bytesOf(CommandPacket::make(letters, status, 0));
    }
    static Bytes pattern(std::size_t count, std::uint8_t seed) {
        Bytes b(count);
        for (std::size_t i = 0; i < count; ++i) {
            b[i] = static_cast<std::uint8_t>(seed + i * 29);
        }
        return b;
    }
    // Serves one "WRIT" of `data` as track `track` of drive 0.
    void writeTrack(int track, const Bytes& data) {
        requestTrack("WRIT", 0, track, static_cast<int>(data.size()));
        port.arriveAfter(5ms, block(data));
        tick();
    }
    static bool holds(const Bytes& image, std::size_t offset, const Bytes& data) {
        return image.size() >= offset + data.size() &&
               std::equal(data.begin(), data.end(), image.begin() + offset);
    }

    FlushWatch flushes;
};

TEST_F(SyncOrderTest, ASyncedTrackIsWrittenThenFlushedThenAcknowledged) {
    struct Row {
        const char* what;
        int track;
        std::size_t length;
        std::uint64_t imageBytes;
    };
    const Row rows[] = {
        {"8-inch track", 40, 4384, 77 * 4384},
        {"256-byte block", 1999, 256, 4096 * 256},
        {"track that grows the image", 3, 4384, 2 * 4384},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(server
                        .mount(MountRequest::byName(
                            0, dir.makeImage(std::string(row.what) + ".dsk", row.imageBytes)))
                        .mounted);
        server.transfers.setSyncWrites(true);
        port.clearWrites();
        flushes.flushes.clear();
        const Bytes data = pattern(row.length, static_cast<std::uint8_t>(row.track));

        writeTrack(row.track, data);

        EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 0), reply("WSTA", 0)}));
        ASSERT_EQ(flushes.flushes.size(), 1u) << "one flush per written track";
        const Flush& flush = flushes.flushes[0];
        EXPECT_EQ(flush.repliesBefore, 1u) << "flushed after the WRIT reply, before WSTA";
        EXPECT_TRUE(holds(flush.durable, std::size_t(row.track) * row.length, data))
            << "the track was written before the flush";
    }
}

TEST_F(SyncOrderTest, WithoutSyncAnAcknowledgedTrackIsNotYetOnTheDisk) {
    // What the README warns of: the controller hears "written" while the track is only in the
    // system's cache, so a cut before the system flushes on its own takes it away.
    mountImage(0, 77 * 4384);
    writeTrack(12, pattern(4384, 3));
    EXPECT_EQ(port.writes().back(), reply("WSTA", 0));
    EXPECT_TRUE(flushes.flushes.empty());
}

TEST_F(SyncOrderTest, AFailedFlushIsNotAcknowledgedAsWritten) {
    const auto path = mountImage(0, 77 * 4384);
    server.transfers.setSyncWrites(true);
    flushes.failWith = EIO;
    writeTrack(5, pattern(4384, 1));
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 0), reply("WSTA", 3)}))
        << "the controller writes the track again";

    // The disk recovers: the next write is flushed and acknowledged.
    flushes.failWith.reset();
    port.clearWrites();
    writeTrack(5, pattern(4384, 2));
    EXPECT_EQ(port.writes().back(), reply("WSTA", 0));
    EXPECT_EQ(flushes.flushes.size(), 2u);
    EXPECT_EQ(testing::readWholeFile(path).size(), 77u * 4384u);
}

TEST_F(SyncOrderTest, NothingIsFlushedForABlockThatIsNotTaken) {
    const auto path = mountImage(0, 77 * 4384);
    server.transfers.setSyncWrites(true);
    Bytes bad = block(pattern(4384, 4));
    bad.back() ^= 0x01;
    requestTrack("WRIT", 0, 7, 4384);
    port.arriveAfter(5ms, bad);
    tick();
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{reply("WRIT", 0), reply("WSTA", 2)}));
    EXPECT_TRUE(flushes.flushes.empty());
    const Bytes image = testing::readWholeFile(path);
    ASSERT_EQ(image.size(), 77u * 4384u);
    for (std::size_t i = 7 * 4384; i < 8 * 4384; ++i) {
        ASSERT_EQ(image[i], imageByte(i)) << "the track is untouched at byte " << i;
    }
}

}  // namespace
}  // namespace corvid
