#include "archive_lock.h"

#include "archiver_error.h"
#include "dos_name.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

ArchiveLock::ArchiveLock(const std::string& path, const std::string& shown) : path_(path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM || errno == EROFS)
                return;
            if (errno == ELOOP)
                throw ArchiverError("cannot write beside " + shown + ": " +
                                    std::string(file_name_part(path)) + " is a link or not a file");
            throw ArchiverError("cannot write beside " + shown + ": " + errno_text(errno));
        }
        struct stat held;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            throw ArchiverError("cannot write beside " + shown + ": " +
                                std::string(file_name_part(path)) + " is a link or not a file");
        }
        int locked;
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            int err = errno;
            ::close(fd);
            throw ArchiverError("cannot write beside " + shown + ": " + errno_text(err));
        }
        // The run before may have removed the file while this one waited:
        // the lock is had only on the file that is still under the name.
        struct stat now;
        if (lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
}

ArchiveLock::~ArchiveLock() {
    if (fd_ < 0)
        return;
    // Removed while still held, so that no run can lock it after this one
    // and before it goes.
    unlink(path_.c_str());
    ::close(fd_);
}

} // namespace vek
