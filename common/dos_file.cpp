#include "dos_file.h"

#include "dos_error.h"
#include "dos_name.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {
namespace {

std::string resolve(std::string_view dos_name) {
    std::optional<std::string> path = host_path(dos_name);
    if (!path || path->empty())
        throw_dos_error(DosErrorCode::path_not_found);
    if (is_hidden_name(file_name_part(*path)))
        throw_dos_error(DosErrorCode::file_not_found);
    return *path;
}

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int FileHandle::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileHandle::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

FileHandle open_for_reading(std::string_view dos_name) {
    std::string path = resolve(dos_name);
    // O_NONBLOCK keeps a FIFO under a log's name from stalling the open.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.is_open())
        throw_errno_error(errno);
    struct stat st;
    if (fstat(file.get(), &st) != 0)
        throw_errno_error(errno);
    if (!S_ISREG(st.st_mode))
        throw_dos_error(DosErrorCode::file_not_found);
    int flags = fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::int64_t file_length(const FileHandle& file) {
    struct stat st;
    if (fstat(file.get(), &st) != 0)
        throw_errno_error(errno);
    return st.st_size;
}

void delete_file(std::string_view dos_name) {
    std::string path = resolve(dos_name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        throw_errno_error(errno);
    if (!S_ISREG(st.st_mode))
        throw_dos_error(DosErrorCode::file_not_found);
    if (!(st.st_mode & S_IWUSR))
        throw_dos_error(DosErrorCode::path_file_access_error);
    if (unlink(path.c_str()) != 0)
        throw_errno_error(errno);
}

FileIdentity identify_file(std::string_view dos_name) {
    std::string path = resolve(dos_name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw_errno_error(errno);
    if (!S_ISREG(st.st_mode))
        throw_dos_error(DosErrorCode::file_not_found);
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                        nanoseconds(st.st_ctim)};
}

} // namespace vek
