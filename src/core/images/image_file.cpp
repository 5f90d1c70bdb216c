// What an image file does the same on every platform; the rest is in image_file_<platform>.cpp.
#include "core/images/image_file.h"

namespace corvid {

ImageFile::ImageFile(ImageFile&& other) noexcept : handle(other.handle), readOnly(other.readOnly) {
    other.handle = kInvalid;
    other.readOnly = false;
}

ImageFile& ImageFile::operator=(ImageFile&& other) noexcept {
    if (this != &other) {
        close();
        handle = other.handle;
        readOnly = other.readOnly;
        other.handle = kInvalid;
        other.readOnly = false;
    }
    return *this;
}

ImageFile::~ImageFile() {
    close();
}

bool ImageFile::lockExclusive(std::string& errorText) {
    return lock(LockKind::Exclusive, errorText) == LockOutcome::Taken;
}

}  // namespace corvid
