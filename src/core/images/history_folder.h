#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/images/image_directory.h"
#include "core/images/image_file.h"

namespace corvid {

// The files of one image's history, by plain name. The real one is a folder beside the image;
// the tests put one in memory that can crash.
class HistoryFolder {
  public:
    virtual ~HistoryFolder() = default;

    // Whether the folder is there at all.
    virtual bool exists() const = 0;
    // Takes the folder for this program alone, creating it first when `create` says so. False,
    // with the reason, when it cannot be made or another program keeps it.
    virtual bool lock(bool create, std::string& error) = 0;
    // The names in the folder, in no order; empty when there is no folder.
    virtual std::vector<std::string> names() const = 0;
    // An existing file, for reading and writing; null with the reason when it cannot be had.
    virtual std::unique_ptr<StoredFile> open(const std::string& name, std::string& error) = 0;
    // A new file; an existing one of the name is replaced by an empty one.
    virtual std::unique_ptr<StoredFile> create(const std::string& name, std::string& error) = 0;
    virtual bool remove(const std::string& name, std::string& error) = 0;
    // Makes the names created and removed so far durable.
    virtual bool sync(std::string& error) = 0;
    // Moves the whole folder out of the way, every file kept, under its name with `tag` added
    // (".NAME.history.damaged-20261215-123038"), and lets go of it: a new history may start
    // under the old name. The name it has now, or null with the reason.
    virtual std::optional<std::string> setAside(const std::string& tag, std::string& error) = 0;
    // What was found beside the image that no history is made of, once the folder or one of
    // its files turned out to be a link, or not a folder or not a regular file where one
    // belongs ("the history folder is a link"): never followed nor opened. Empty while none was;
    // a history that says something here is damaged.
    virtual std::string untrusted() const { return {}; }

    // Where the image the history is kept for lies now (the file its drive holds open, not the
    // name it was opened by): still at its name; renamed within its folder, the folder's name
    // for it free (`renamed` is the image's new name); or gone from its name, which now names
    // another file, with no name of the folder to follow.
    enum class ImageAt : std::uint8_t { ItsName, Renamed, Gone };
    virtual ImageAt imageAt(std::string& /*renamed*/) const { return ImageAt::ItsName; }
    // Moves the folder beside the image's new name, letting go of its files first and taking
    // its lock again after; the folder's new name, or null with the reason.
    virtual std::optional<std::string> follow(const std::string& /*renamed*/, std::string& error) {
        error = "the history cannot be moved";
        return std::nullopt;
    }
};

// Where the history of the image at `image` lives: a hidden folder beside it,
// ".NAME.history", so it moves with the image when both are moved and never shows among the
// images a folder offers.
std::filesystem::path historyFolderFor(const std::filesystem::path& image);

// The history folder beside an image on the real file system. The image's own folder is held
// open, and the history folder and every file in it are reached beneath it by plain names,
// never through a link, and checked for what they are once open: whatever else lies beside an
// image, nothing is read or written outside its history.
class DiskHistoryFolder final : public HistoryFolder {
  public:
    // The history of the image at `image`, which is the file `opened` (when given: the folder
    // then follows that file when it is renamed). `syncNames`: make a new folder's own name
    // durable in its parent, for --sync.
    DiskHistoryFolder(const std::filesystem::path& image, bool syncNames,
                      std::optional<FileIdentity> opened = std::nullopt);

    bool exists() const override;
    bool lock(bool create, std::string& error) override;
    std::vector<std::string> names() const override;
    std::unique_ptr<StoredFile> open(const std::string& name, std::string& error) override;
    std::unique_ptr<StoredFile> create(const std::string& name, std::string& error) override;
    bool remove(const std::string& name, std::string& error) override;
    bool sync(std::string& error) override;
    std::optional<std::string> setAside(const std::string& tag, std::string& error) override;
    std::string untrusted() const override { return refused; }
    ImageAt imageAt(std::string& renamed) const override;
    std::optional<std::string> follow(const std::string& renamed, std::string& error) override;

  private:
    static std::string folderNameFor(const std::string& image);
    // Holds the history folder, made first when `create` says so; false with the reason.
    bool hold(bool create, std::string& error) const;
    // Notes what an entry turned out to be when it is what no history is made of.
    void refuse(ImageDirectory::Found found, const std::string& what) const;

    // Why the image's folder could not be opened, when it could not (set first, by its open).
    std::string parentText;
    // The image's folder, opened once.
    ImageDirectory parent;
    // The image's plain name, and ".NAME.history".
    std::string imageName;
    std::string name;
    std::optional<FileIdentity> image;
    bool syncNames = false;
    // The history folder, held once it is opened or made.
    mutable ImageDirectory folder;
    mutable std::string refused;
    // Held open for as long as this program keeps the history.
    ImageFile lockFile;
};

}  // namespace corvid
