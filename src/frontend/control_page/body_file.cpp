/*
 * Adapts an already open ImageFile to the file interface that Beast's file bodies call. Reads and
 * writes go to the image at a position this object keeps itself, which seek sets and each transfer
 * advances. Every call reports through the error code it is handed, clearing it on success.
 */
#include "frontend/control_page/body_file.h"

#include <span>

namespace corvid::control {
namespace errc = boost::beast::errc;

void BodyFile::close(boost::beast::error_code& error) {
    image.close();
    error = {};
}

// Any path and mode is refused with operation_not_permitted, so a body only ever gets its file
// through the constructor.
void BodyFile::open(const char*, boost::beast::file_mode, boost::beast::error_code& error) {
    error = errc::make_error_code(errc::operation_not_permitted);
}

std::uint64_t BodyFile::size(boost::beast::error_code& error) const {
    error = {};
    return image.size();
}

std::uint64_t BodyFile::pos(boost::beast::error_code& error) const {
    error = {};
    return position;
}

void BodyFile::seek(std::uint64_t offset, boost::beast::error_code& error) {
    position = offset;
    error = {};
}

std::size_t BodyFile::read(void* buffer, std::size_t n, boost::beast::error_code& error) {
    const std::size_t got =
        image.readAt(position, std::span(static_cast<std::uint8_t*>(buffer), n));
    position += got;
    // Getting no bytes when some were asked for is reported as an I/O error.
    error = got == 0 && n > 0 ? errc::make_error_code(errc::io_error) : boost::beast::error_code();
    return got;
}

std::size_t BodyFile::write(const void* buffer, std::size_t n, boost::beast::error_code& error) {
    const std::size_t put =
        image.writeAt(position, std::span(static_cast<const std::uint8_t*>(buffer), n));
    position += put;
    // A short write is an error: no_space_on_device when the platform's last error says so,
    // otherwise io_error. position still advances by what was written.
    if (put < n) {
        error =
            errc::make_error_code(lastErrorIsNoSpace() ? errc::no_space_on_device : errc::io_error);
    } else {
        error = {};
    }
    return put;
}

}  // namespace corvid::control
