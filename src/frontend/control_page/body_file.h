#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file_base.hpp>

#include "core/images/image_file.h"

namespace corvid::control {

// An image file opened beneath the images folder, as the HTTP library's file bodies want it:
// a download streams from it and an upload streams into it, a piece at a time. It is never
// opened by path; the folder hands it over open.
class BodyFile {
  public:
    BodyFile() = default;
    explicit BodyFile(ImageFile file) : image(std::move(file)) {}

    bool is_open() const { return image.isOpen(); }
    void close(boost::beast::error_code& error);
    // Opening by path is refused: that is what the folder exists to prevent.
    void open(const char* path, boost::beast::file_mode mode, boost::beast::error_code& error);
    std::uint64_t size(boost::beast::error_code& error) const;
    std::uint64_t pos(boost::beast::error_code& error) const;
    void seek(std::uint64_t offset, boost::beast::error_code& error);
    std::size_t read(void* buffer, std::size_t n, boost::beast::error_code& error);
    std::size_t write(const void* buffer, std::size_t n, boost::beast::error_code& error);

    // The bytes written so far.
    std::uint64_t written() const { return position; }
    bool flush() { return image.flush(); }
    // Gives the file up, still open.
    ImageFile take() { return std::move(image); }

  private:
    ImageFile image;
    std::uint64_t position = 0;
};

}  // namespace corvid::control
