/*
 * Builds test files in a scratch folder from makeScratchFolder, and the whole folder is removed
 * when the TempDir goes. Also provides helpers to read a file back and to open it as an image.
 */
#include "temp_image.h"

#include "system_facts.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvid::testing {

TempDir::TempDir() : root(makeScratchFolder("corvid-test-")) {}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(root, ignored);
}

std::filesystem::path TempDir::makeImage(const std::string& name, std::uint64_t bytes) const {
    std::vector<std::uint8_t> content(bytes);
    for (std::uint64_t i = 0; i < bytes; ++i) {
        content[i] = imageByte(i);
    }
    return makeFile(name, content);
}

std::filesystem::path TempDir::makeFile(const std::string& name,
                                        const std::vector<std::uint8_t>& content) const {
    const std::filesystem::path file = root / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    // Checked after the write, so a file that could not be opened or fully written throws.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ImageFile openedImage(const std::filesystem::path& path) {
    std::string ignored;
    // The reason for an open failure is dropped; callers see only the returned ImageFile.
    return ImageFile::open(path, ignored);
}

}  // namespace corvid::testing
