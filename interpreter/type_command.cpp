#include "type_command.h"

#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {
namespace {

constexpr size_t fallback_buffer_size = 1 << 20;
constexpr size_t copy_chunk = size_t{8} << 20;

int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

bool kernel_copy_unsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

// Starts the disk writing the appended bytes while later ones are still being
// copied, so that the closing fsync finds little left to do. Without it the
// kernel would hold a large log in the page cache until that fsync.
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

// Copies the rest of `source` to `target` from `offset` on; gives 0 or the errno.
int copy_rest(int source, int target, off_t offset) {
    WriteBehind write_behind(target, offset);
    bool kernel_copy = true;
    while (kernel_copy) {
        ssize_t copied = copy_file_range(source, nullptr, target, &offset, copy_chunk, 0);
        if (copied == 0)
            return 0;
        if (copied > 0) {
            write_behind.copied_up_to(offset);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (!kernel_copy_unsupported(errno))
            return errno;
        kernel_copy = false;
    }
    std::unique_ptr<char[]> buffer(new char[fallback_buffer_size]);
    for (;;) {
        ssize_t got = read(source, buffer.get(), fallback_buffer_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        for (ssize_t done = 0; done < got;) {
            ssize_t written =
                pwrite(target, buffer.get() + done, static_cast<size_t>(got - done), offset);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return errno;
            if (written == 0)
                return ENOSPC;
            done += written;
            offset += written;
        }
        write_behind.copied_up_to(offset);
    }
}

int type_to_screen(const FileHandle& source) {
    std::unique_ptr<char[]> buffer(new char[fallback_buffer_size]);
    for (;;) {
        ssize_t got = read(source.get(), buffer.get(), fallback_buffer_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? 1 : 0;
        if (fwrite(buffer.get(), 1, static_cast<size_t>(got), stdout) != static_cast<size_t>(got))
            return 1;
    }
}

// Opens the target for writing, never waiting on a FIFO and never writing to
// anything but a regular file whose read-only bit is clear.
int open_target(const std::string& path, bool truncate, int& err) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR))) {
        err = EACCES;
        return -1;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        err = EACCES;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (truncate && ftruncate(fd, 0) != 0) {
        err = errno;
        close(fd);
        return -1;
    }
    return fd;
}

std::string target_error(int err, const std::string& name) {
    switch (dos_error_from_errno(err)) {
    case DosErrorCode::disk_full:
        return "Insufficient disk space - " + name;
    case DosErrorCode::file_not_found:
    case DosErrorCode::path_not_found:
        return "Path not found - " + name;
    case DosErrorCode::path_file_access_error:
    case DosErrorCode::permission_denied:
        return "Access denied - " + name;
    default:
        return std::string(dos_error_message(dos_error_from_errno(err))) + " - " + name;
    }
}

} // namespace

int run_type(const TypeCommand& command) {
    FileHandle source;
    try {
        source = open_for_reading(command.source);
    } catch (const DosError&) {
        return fail("File not found - " + command.source);
    }
    if (command.redirection == TypeCommand::Redirection::none)
        return type_to_screen(source);

    std::optional<std::string> path = host_path(command.target);
    if (!path || path->empty())
        return fail("Path not found - " + command.target);
    int err = 0;
    FileHandle target(
        open_target(*path, command.redirection == TypeCommand::Redirection::replace, err));
    if (!target.is_open())
        return fail(target_error(err, command.target));

    struct stat st;
    if (fstat(target.get(), &st) != 0)
        return fail(target_error(errno, command.target));
    off_t start = st.st_size;
    err = copy_rest(source.get(), target.get(), start);
    if (err == 0 && fsync(target.get()) != 0)
        err = errno;
    if (err != 0) {
        // Half a log in the history would be stored twice by the next run.
        if (ftruncate(target.get(), start) == 0)
            fsync(target.get());
        return fail(target_error(err, command.target));
    }
    return 0;
}

} // namespace vek
