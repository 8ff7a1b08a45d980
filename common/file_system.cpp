// What the file system layer's twins share: an open file's ownership.
#include "file_system.h"

namespace vek {

File::File(File&& other) noexcept : native_(other.native_) {
    other.native_ = closed;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.native_;
        other.native_ = closed;
    }
    return *this;
}

File::~File() {
    close();
}

} // namespace vek
