/*
 * Implements the in-memory crashing disk: DiskFile and DiskFolder are the StoredFile and
 * HistoryFolder views that image() and historyFolder() hand out, and each of their changing
 * operations first calls disk.step(), which counts it and refuses it once the crash point is
 * reached. While the disk keeps for a crash, a write or resize lands at once in a file's live
 * bytes and is also queued in pending. A flush copies live to durable and empties that queue, and
 * a sync copies each name's live presence flag to its durable one. afterCrash then builds a fresh
 * disk from the durable state, replaying, dropping or tearing each queued operation according to
 * the fate.
 */
#include "crashing_disk.h"

#include <algorithm>

namespace corvid::testing {

namespace {

// The unit a torn write lands in: a 40-byte write is three sectors, at offsets 0, 16 and 32, the
// last of them 8 bytes long.
constexpr std::size_t kSectorBytes = 16;
// The image's key in files; names, open and setAside skip it, so the history neither sees it nor
// moves it.
constexpr const char* kImageName = "image";

// Copies data into bytes at offset, growing the vector first; a write that starts past the end
// leaves the gap as zero bytes, since resize value-initialises the new elements.
void writeInto(std::vector<std::uint8_t>& bytes, std::uint64_t offset,
               std::span<const std::uint8_t> data) {
    const std::size_t end = static_cast<std::size_t>(offset) + data.size();
    if (bytes.size() < end) {
        // A file grows a record at a time: room ahead, so it is not copied at each one.
        if (bytes.capacity() < end) {
            // Example: with capacity 100 and end 150 this reserves max(150, 200, 4096) = 4096, so
            // a file of small records reallocates only when it doubles.
            bytes.reserve(std::max<std::size_t>({end, 2 * bytes.capacity(), 4096}));
        }
        bytes.resize(end);
    }
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Replays one operation on a byte vector: a Resize takes offset as the new length, cutting or
// zero-filling, and a Write copies its data at offset.
void applyOp(std::vector<std::uint8_t>& bytes, const CrashingDisk::Op& op) {
    if (op.kind == CrashingDisk::Op::Kind::Resize) {
        bytes.resize(static_cast<std::size_t>(op.offset));
        return;
    }
    writeInto(bytes, op.offset, op.data);
}

// A write whose sectors reach the disk each by chance; the file grows as far as the last.
void tear(std::vector<std::uint8_t>& bytes, const CrashingDisk::Op& op, std::mt19937& random) {
    // Each sector is kept or dropped on one draw of random: a 40-byte write at offset 100 draws
    // three times, and if only the third sector is kept, bytes 132 to 139 are written and a
    // shorter file reaches 140, with zeros before that part.
    for (std::size_t at = 0; at < op.data.size(); at += kSectorBytes) {
        if (random() % 2 == 0) {
            continue;
        }
        CrashingDisk::Op part;
        part.offset = op.offset + at;
        const auto from = op.data.begin() + static_cast<std::ptrdiff_t>(at);
        part.data.assign(
            from, from + static_cast<std::ptrdiff_t>(std::min(kSectorBytes, op.data.size() - at)));
        applyOp(bytes, part);
    }
}

// Holds the disk, the entry's name and a cached pointer into disk.files, rather than the File
// itself, because setAside moves entries out from under it.
class DiskFile final : public StoredFile {
  public:
    DiskFile(CrashingDisk& disk, std::string name) : disk(disk), name(std::move(name)) {}

    // Found again only after files were moved (a folder set aside): a lookup by name at each
    // operation costs a fuzzer's run more than the operation.
    CrashingDisk::File& file() const {
        // Looked up again when it was never found or when the disk's move count has changed;
        // operator[] makes an empty entry if the name is gone, for example after setAside put it
        // under a tag.
        if (found == nullptr || foundAt != disk.moves()) {
            found = &disk.files[name];
            foundAt = disk.moves();
        }
        return *found;
    }
    std::uint64_t size() const override { return file().live.size(); }
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        const std::vector<std::uint8_t>& live = file().live;
        // Once the crash has happened, reads return nothing, even of bytes written before it; a
        // read at or past the end also returns 0.
        if (disk.crashed() || offset >= live.size()) {
            return 0;
        }
        const std::size_t n = std::min<std::size_t>(buf.size(), live.size() - offset);
        std::copy_n(live.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
        return n;
    }
    std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        // A refused step changes nothing and reports zero bytes written.
        if (!disk.step()) {
            return 0;
        }
        // Without a crash log, live takes the write directly, and durable and pending are left as
        // they are.
        if (!disk.keepsForACrash()) {
            writeInto(file().live, offset, data);
            return data.size();
        }
        // The op is built once, applied to live and then moved into pending, so afterCrash replays
        // exactly these bytes.
        CrashingDisk::Op op{CrashingDisk::Op::Kind::Write, offset, {data.begin(), data.end()}};
        applyOp(file().live, op);
        file().pending.push_back(std::move(op));
        return data.size();
    }
    bool resize(std::uint64_t bytes) override {
        if (!disk.step()) {
            return false;
        }
        // A Resize carries its new length in offset, the field applyOp reads back.
        CrashingDisk::Op op{CrashingDisk::Op::Kind::Resize, bytes, {}};
        applyOp(file().live, op);
        if (disk.keepsForACrash()) {
            file().pending.push_back(std::move(op));
        }
        return true;
    }
    bool flush() override {
        if (!disk.step()) {
            return false;
        }
        // Only with a crash log does a flush move anything: durable becomes a copy of live and the
        // queue empties, so those ops can no longer be lost.
        if (disk.keepsForACrash()) {
            file().durable = file().live;
            file().pending.clear();
        }
        return true;
    }

  private:
    CrashingDisk& disk;
    std::string name;
    mutable CrashingDisk::File* found = nullptr;
    mutable std::uint64_t foundAt = 0;
};

// The history's folder: its names share the map with the image, and a name counts as present while
// its liveName flag is set.
class DiskFolder final : public HistoryFolder {
  public:
    explicit DiskFolder(CrashingDisk& disk) : disk(disk) {}

    bool exists() const override { return disk.folderMade; }
    bool lock(bool create, std::string& error) override {
        // Creating the folder costs one counted step; locking an existing one, or declining to
        // create it, costs none, and the result is whether the folder exists afterwards.
        if (!disk.folderMade && create) {
            if (!disk.step()) {
                error = "the power is gone";
                return false;
            }
            disk.folderMade = true;
        }
        return disk.folderMade;
    }
    std::vector<std::string> names() const override {
        std::vector<std::string> found;
        for (const auto& [name, file] : disk.files) {
            // Entries set aside under a tag hold a slash, and removed files keep their entry with
            // liveName false, so both are filtered out here.
            if (file.liveName && name != kImageName && name.find('/') == std::string::npos) {
                found.push_back(name);
            }
        }
        return found;
    }
    std::unique_ptr<StoredFile> open(const std::string& name, std::string& error) override {
        const auto it = disk.files.find(name);
        if (it == disk.files.end() || !it->second.liveName || name == kImageName) {
            error = "no such file";
            return nullptr;
        }
        return std::make_unique<DiskFile>(disk, name);
    }
    std::unique_ptr<StoredFile> create(const std::string& name, std::string& error) override {
        if (!disk.step()) {
            error = "the power is gone";
            return nullptr;
        }
        // operator[] finds or adds the entry but leaves durableName as it was, so until a sync the
        // fate decides whether a brand-new name survives a crash.
        CrashingDisk::File& file = disk.files[name];
        // A new file: its old content, durable or not, is gone with the old name.
        file.durable.clear();
        file.live.clear();
        file.pending.clear();
        file.liveName = true;
        return std::make_unique<DiskFile>(disk, name);
    }
    bool remove(const std::string& name, std::string& error) override {
        if (!disk.step()) {
            error = "the power is gone";
            return false;
        }
        // Only the live flag drops; the entry and its bytes remain, so a crash before a sync can
        // bring the file back.
        disk.files[name].liveName = false;
        return true;
    }
    bool sync(std::string& error) override {
        if (!disk.step()) {
            error = "the power is gone";
            return false;
        }
        for (auto& [name, file] : disk.files) {
            // Every name's presence becomes durable at once while contents are untouched, so a
            // file can survive a crash by name and hold only what its last flush made durable.
            file.durableName = file.liveName;
        }
        return true;
    }
    // The folder and its files go under the tag, out of the history's sight.
    std::optional<std::string> setAside(const std::string& tag, std::string& error) override {
        if (!disk.step()) {
            error = "the power is gone";
            return std::nullopt;
        }
        // Every entry except the image is taken out and put back under "tag/name", and the bumped
        // move count makes each open DiskFile look its entry up again.
        std::map<std::string, CrashingDisk::File> kept;
        for (auto it = disk.files.begin(); it != disk.files.end();) {
            if (it->first == kImageName) {
                ++it;
                continue;
            }
            kept.emplace(tag + "/" + it->first, std::move(it->second));
            it = disk.files.erase(it);
        }
        disk.files.merge(kept);
        disk.filesMoved();
        // Cleared so that the next lock with create makes the folder anew, at the cost of one
        // step.
        disk.folderMade = false;
        return tag;
    }

  private:
    CrashingDisk& disk;
};

}  // namespace

// Builds a new disk from durable state only; the result has no crash point, a zero count and a
// crash log, so it can crash again. random is drawn only for Mixed and for torn writes, so the
// same seed and fate give the same disk.
CrashingDisk CrashingDisk::afterCrash(CrashFate fate, std::mt19937& random) const {
    CrashingDisk after;
    after.folderMade = folderMade;
    for (const auto& [name, file] : files) {
        bool there = file.durableName;
        // A name whose live and durable presence differ was created or removed since the last
        // sync: ApplyAll and TearAll take the live state, DropAll the durable one, and Mixed flips
        // a coin.
        if (file.liveName != file.durableName) {
            const bool applied = fate == CrashFate::ApplyAll || fate == CrashFate::TearAll ||
                                 (fate == CrashFate::Mixed && random() % 2 == 0);
            there = applied ? file.liveName : file.durableName;
        }
        if (!there) {
            continue;
        }
        File survived;
        survived.durable = file.durable;
        for (const Op& op : file.pending) {
            // Under Mixed, roll 0 applies the op, roll 1 tears a write (a Resize on 1 is dropped)
            // and roll 2 drops it. TearAll applies resizes in full and tears writes, while DropAll
            // applies nothing, leaving the last flushed bytes.
            const unsigned roll = fate == CrashFate::Mixed ? random() % 3 : 0;
            if (fate == CrashFate::ApplyAll || (fate == CrashFate::Mixed && roll == 0) ||
                (op.kind == Op::Kind::Resize && fate == CrashFate::TearAll)) {
                applyOp(survived.durable, op);
            } else if (fate == CrashFate::TearAll || (fate == CrashFate::Mixed && roll == 1)) {
                if (op.kind == Op::Kind::Write) {
                    tear(survived.durable, op, random);
                }
            }
        }
        // The survivor starts settled: live equals durable, both name flags are set and its queue
        // is empty.
        survived.live = survived.durable;
        survived.durableName = true;
        survived.liveName = true;
        after.files[name] = std::move(survived);
    }
    return after;
}

// The image is durable by name from the first call, so a crash never loses the image file itself,
// only unflushed content.
std::unique_ptr<StoredFile> CrashingDisk::image() {
    File& file = files[kImageName];
    file.liveName = true;
    file.durableName = true;
    return std::make_unique<DiskFile>(*this, kImageName);
}

std::unique_ptr<HistoryFolder> CrashingDisk::historyFolder() {
    return std::make_unique<DiskFolder>(*this);
}

std::vector<std::uint8_t> CrashingDisk::imageBytes() const {
    const auto it = files.find(kImageName);
    // A missing image reads as empty; otherwise the live bytes are copied out.
    return it == files.end() ? std::vector<std::uint8_t>{} : it->second.live;
}

bool CrashingDisk::imageHolds(const std::vector<std::uint8_t>& bytes) const {
    const auto it = files.find(kImageName);
    // Compares without the copy that imageBytes makes; when there is no image, only an empty
    // vector matches.
    return it == files.end() ? bytes.empty() : it->second.live == bytes;
}

void CrashingDisk::setImage(std::vector<std::uint8_t> bytes) {
    File& file = files[kImageName];
    // With a crash log, the new bytes also count as flushed; without one, durable is not kept up
    // and only live is set.
    if (crashLog) {
        file.durable = bytes;
    }
    file.live = std::move(bytes);
    file.pending.clear();
    file.liveName = true;
    file.durableName = true;
}

}  // namespace corvid::testing
