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

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            throw_errno_error(errno);
        if (written == 0)
            throw_dos_error(DosErrorCode::disk_full);
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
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

void replace_file(const std::string& path, std::string_view content) {
    std::string directory(directory_part(path));
    struct stat st;
    if (stat(directory.empty() ? "." : directory.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw_dos_error(DosErrorCode::path_not_found);
        throw_errno_error(errno);
    }
    if (!S_ISDIR(st.st_mode))
        throw_dos_error(DosErrorCode::path_not_found);

    mode_t mode = new_file_mode();
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR))
            throw_dos_error(DosErrorCode::path_file_access_error);
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        throw_errno_error(errno);
    }

    // The new content goes to a hidden file beside the old one and is renamed
    // over it only when it is whole on disk.
    std::string temporary = directory + "." + std::string(file_name_part(path)) + ".XXXXXX";
    FileHandle file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.is_open())
        throw_errno_error(errno);
    try {
        write_all(file.get(), content);
        if (fchmod(file.get(), mode) != 0 || fsync(file.get()) != 0)
            throw_errno_error(errno);
        int fd = file.release();
        if (::close(fd) != 0)
            throw_errno_error(errno);
        if (rename(temporary.c_str(), path.c_str()) != 0)
            throw_errno_error(errno);
    } catch (...) {
        file.close();
        unlink(temporary.c_str());
        throw;
    }
    FileHandle parent(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.is_open())
        fsync(parent.get());
}

} // namespace vek
