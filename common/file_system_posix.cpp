#include "file_system.h"

#include "dos_error.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {
namespace {

constexpr std::size_t fallback_buffer_size = 1 << 20;
constexpr std::size_t copy_chunk = std::size_t{8} << 20;

int fd_of(std::intptr_t native) {
    return static_cast<int>(native);
}

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return EntryKind::regular;
    if (S_ISDIR(mode))
        return EntryKind::directory;
    if (S_ISLNK(mode))
        return EntryKind::link;
    return EntryKind::other;
}

// An entry name is one component: nothing that would reach another directory.
void check_entry_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw_dos_error(DosErrorCode::bad_file_name);
}

std::string entry(std::string_view name) {
    check_entry_name(name);
    return std::string(name);
}

void close_quietly(int fd) {
    if (fd >= 0)
        ::close(fd);
}

void write_all(int fd, const char* bytes, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t put = pwrite(fd, bytes, size, offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            throw_errno_error(errno);
        if (put == 0)
            throw_dos_error(DosErrorCode::disk_full);
        bytes += put;
        size -= static_cast<std::size_t>(put);
        offset += put;
    }
}

bool kernel_copy_unsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

// Starts the disk writing the copied bytes while later ones are still being
// copied, so that the closing flush finds little left to do. Without it the
// kernel would hold a large file in the page cache until that flush.
class WriteBehind {
  public:
    WriteBehind(int target, off_t start) : target_(target), started_(start) {}

    void copied_up_to(off_t offset) {
        if (offset - started_ < static_cast<off_t>(copy_chunk))
            return;
        sync_file_range(target_, started_, offset - started_, SYNC_FILE_RANGE_WRITE);
        started_ = offset;
    }

  private:
    int target_;
    off_t started_;
};

constexpr std::size_t passing_suffix_length = 6;

// A replacement is written under a hidden name of its own beside the file.
std::string passing_prefix(const std::string& name) {
    return "." + name + ".";
}

std::string fresh_suffix() {
    static std::mt19937_64 generator{std::random_device{}()};
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (std::size_t i = 0; i < passing_suffix_length; ++i)
        suffix += letters[generator() % (sizeof letters - 1)];
    return suffix;
}

mode_t shared_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

mode_t mode_for(NewFileAccess access) {
    return access == NewFileAccess::owner_only ? 0600 : shared_mode();
}

// Where the open directory is, free of links and of "." and "..", so that
// one directory always has one name however its prefix was written.
std::string absolute_path_of(int fd, const std::string& path) {
    char buffer[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    if (length > 0 && length < static_cast<ssize_t>(sizeof buffer) && buffer[0] == '/') {
        std::string found(buffer, static_cast<size_t>(length));
        return found.back() == '/' ? found : found + "/";
    }
    if (!path.empty() && path[0] == '/')
        return path;
    if (!getcwd(buffer, sizeof buffer))
        throw_errno_error(errno);
    return std::string(buffer) + "/" + path;
}

} // namespace

void File::close() {
    close_quietly(fd_of(native_));
    native_ = closed;
}

void File::close_checked() {
    int fd = fd_of(native_);
    native_ = closed;
    if (fd >= 0 && ::close(fd) != 0)
        throw_errno_error(errno);
}

FileIdentity File::identity() const {
    struct stat st;
    if (fstat(fd_of(native_), &st) != 0)
        throw_errno_error(errno);
    return identity_of(st);
}

std::int64_t File::length() const {
    return identity().size;
}

std::size_t File::read_some(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd_of(native_), buffer, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw_errno_error(errno);
    }
}

std::size_t File::read_at(void* buffer, std::size_t size, std::int64_t offset) const {
    char* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd_of(native_), bytes + done, size - done,
                            static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw_errno_error(errno);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void File::write_all_at(const void* data, std::size_t size, std::int64_t offset) {
    write_all(fd_of(native_), static_cast<const char*>(data), size, static_cast<off_t>(offset));
}

std::int64_t File::copy_rest_to(File& target, std::int64_t start) {
    int source = fd_of(native_);
    int to = fd_of(target.native_);
    off_t offset = static_cast<off_t>(start);
    WriteBehind write_behind(to, offset);
    for (;;) {
        ssize_t copied = copy_file_range(source, nullptr, to, &offset, copy_chunk, 0);
        if (copied == 0)
            return offset;
        if (copied > 0) {
            write_behind.copied_up_to(offset);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (!kernel_copy_unsupported(errno))
            throw_errno_error(errno);
        break;
    }
    std::unique_ptr<char[]> buffer(new char[fallback_buffer_size]);
    for (;;) {
        std::size_t got = read_some(buffer.get(), fallback_buffer_size);
        if (got == 0)
            return offset;
        write_all(to, buffer.get(), got, offset);
        offset += static_cast<off_t>(got);
        write_behind.copied_up_to(offset);
    }
}

void File::flush() {
    if (fsync(fd_of(native_)) != 0)
        throw_errno_error(errno);
}

void File::forget_cached_from(std::int64_t offset) {
    // From the start of the largest piece the page cache keeps (2 MiB), so
    // that no piece reaches over `offset` from in front. Only advice: a
    // failure changes nothing that is written.
    constexpr std::int64_t largest_cached_piece = std::int64_t{2} << 20;
    posix_fadvise(fd_of(native_), offset - offset % largest_cached_piece, 0, POSIX_FADV_DONTNEED);
}

void File::truncate(std::int64_t length) {
    for (;;) {
        if (ftruncate(fd_of(native_), static_cast<off_t>(length)) == 0)
            return;
        if (errno != EINTR)
            throw_errno_error(errno);
    }
}

void File::take_permissions_of(const File& other) {
    struct stat st;
    if (fstat(fd_of(other.native_), &st) != 0 || fchmod(fd_of(native_), st.st_mode & 07777) != 0)
        throw_errno_error(errno);
}

void File::lock() {
    while (flock(fd_of(native_), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw_errno_error(errno);
    }
}

Directory::Directory(Directory&& other) noexcept
    : native_(other.native_), path_(std::move(other.path_)),
      absolute_path_(std::move(other.absolute_path_)) {
    other.native_ = closed;
}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        close_quietly(fd_of(native_));
        native_ = other.native_;
        other.native_ = closed;
        path_ = std::move(other.path_);
        absolute_path_ = std::move(other.absolute_path_);
    }
    return *this;
}

Directory::~Directory() {
    close_quietly(fd_of(native_));
}

Directory Directory::open(const std::string& host_path) {
    if (host_path.find('\0') != std::string::npos)
        throw_dos_error(DosErrorCode::bad_file_name);
    int fd = ::open(host_path.empty() ? "." : host_path.c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw_dos_error(DosErrorCode::path_not_found);
        throw_errno_error(errno);
    }
    Directory directory;
    directory.native_ = fd;
    directory.path_ = host_path;
    if (!directory.path_.empty() && directory.path_.back() != '/')
        directory.path_ += '/';
    directory.absolute_path_ = absolute_path_of(fd, directory.path_);
    return directory;
}

std::vector<std::string> Directory::list() const {
    // A listing of its own descriptor, so that this one keeps its position.
    int fd = openat(fd_of(native_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw_errno_error(errno);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        throw_errno_error(err);
    }
    std::vector<std::string> names;
    while (const dirent* found = readdir(dir)) {
        std::string_view name = found->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

EntryStatus Directory::status(std::string_view name) const {
    std::string n = entry(name);
    struct stat st;
    if (fstatat(fd_of(native_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return EntryStatus{};
        throw_errno_error(errno);
    }
    return EntryStatus{kind_of(st.st_mode), !(st.st_mode & S_IWUSR), identity_of(st)};
}

File Directory::open_for_reading(std::string_view name) const {
    std::string n = entry(name);
    // O_NONBLOCK keeps a FIFO under the name from stalling the open.
    int fd = openat(fd_of(native_), n.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP)
            throw_dos_error(DosErrorCode::file_not_found);
        throw_errno_error(errno);
    }
    File file(fd);
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw_errno_error(errno);
    if (!S_ISREG(st.st_mode))
        throw_dos_error(DosErrorCode::file_not_found);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

File Directory::open_for_writing(std::string_view name) const {
    std::string n = entry(name);
    int fd =
        openat(fd_of(native_), n.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
            throw_dos_error(DosErrorCode::path_file_access_error);
        throw_errno_error(errno);
    }
    File file(fd);
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw_errno_error(errno);
    if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR))
        throw_dos_error(DosErrorCode::path_file_access_error);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

File Directory::create_new(std::string_view name, NewFileAccess access) const {
    std::string n = entry(name);
    int fd =
        openat(fd_of(native_), n.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode_for(access));
    if (fd < 0) {
        if (errno == EEXIST)
            throw_dos_error(DosErrorCode::path_file_access_error);
        throw_errno_error(errno);
    }
    return File(fd);
}

void Directory::remove_file(std::string_view name) const {
    EntryStatus entry_status = status(name);
    if (entry_status.kind == EntryKind::missing)
        throw_dos_error(DosErrorCode::file_not_found);
    if (entry_status.kind != EntryKind::regular)
        throw_dos_error(DosErrorCode::file_not_found);
    if (entry_status.read_only)
        throw_dos_error(DosErrorCode::path_file_access_error);
    std::string n = entry(name);
    if (unlinkat(fd_of(native_), n.c_str(), 0) != 0)
        throw_errno_error(errno);
}

void Directory::remove_note(std::string_view name) const {
    std::string n = entry(name);
    remove_passing_files(n);
    if (unlinkat(fd_of(native_), n.c_str(), 0) != 0 && errno != ENOENT)
        throw_errno_error(errno);
}

void Directory::remove_passing_files(const std::string& name) const {
    std::string start = passing_prefix(name);
    for (const std::string& found : list()) {
        if (found.size() == start.size() + passing_suffix_length &&
            found.compare(0, start.size(), start) == 0)
            unlinkat(fd_of(native_), found.c_str(), 0);
    }
}

void Directory::rename(std::string_view from, std::string_view to) const {
    std::string f = entry(from);
    std::string t = entry(to);
    if (renameat(fd_of(native_), f.c_str(), fd_of(native_), t.c_str()) != 0)
        throw_errno_error(errno);
}

void Directory::replace_whole(std::string_view name, std::string_view content,
                              NewFileAccess access) const {
    std::string n = entry(name);
    EntryStatus old = status(n);
    mode_t mode = mode_for(access);
    if (old.kind != EntryKind::missing) {
        if (old.kind != EntryKind::regular || old.read_only)
            throw_dos_error(DosErrorCode::path_file_access_error);
        struct stat st;
        if (fstatat(fd_of(native_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            mode = st.st_mode & 07777;
    }
    // What a stopped replacement of this name left.
    remove_passing_files(n);
    std::string passing;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        passing = passing_prefix(n) + fresh_suffix();
        fd = openat(fd_of(native_), passing.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && (errno != EEXIST || attempt == 100))
            throw_errno_error(errno);
    }
    try {
        write_all(fd, content.data(), content.size(), 0);
        if (fchmod(fd, mode) != 0 || fsync(fd) != 0)
            throw_errno_error(errno);
        int closing = fd;
        fd = -1;
        if (::close(closing) != 0)
            throw_errno_error(errno);
        rename(passing, n);
    } catch (...) {
        close_quietly(fd);
        unlinkat(fd_of(native_), passing.c_str(), 0);
        throw;
    }
    flush();
}

void Directory::flush() const {
    if (fsync(fd_of(native_)) != 0)
        throw_errno_error(errno);
}

void Directory::lock() const {
    while (flock(fd_of(native_), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw_errno_error(errno);
    }
}

bool is_program_file(const std::string& host_path) {
    struct stat st;
    return stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(host_path.c_str(), X_OK) == 0;
}

} // namespace vek
