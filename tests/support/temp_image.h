#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/images/image_file.h"

namespace corvid::testing {

// A scratch folder with image files in it, removed with everything inside when it goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }

    // Writes a file whose byte i is pattern(i): every track of it is distinguishable.
    std::filesystem::path makeImage(const std::string& name, std::uint64_t bytes) const;
    std::filesystem::path makeFile(const std::string& name,
                                   const std::vector<std::uint8_t>& content) const;

  private:
    std::filesystem::path root;
};

// The byte a made image holds at an offset.
inline std::uint8_t imageByte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset * 7 + (offset >> 8) * 13) & 0xFF);
}

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path);

// The file opened as a drive opens it; closed when it cannot be.
ImageFile openedImage(const std::filesystem::path& path);

}  // namespace corvid::testing
