// What the file system layer's twins share.
#include "file_system.h"

#include "dos_error.h"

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

std::vector<std::string> list_directory(const std::string& host_path) {
    try {
        return Directory::open(host_path).list();
    } catch (const DosError&) {
        return {};
    }
}

} // namespace vek
