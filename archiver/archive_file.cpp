#include "archive_file.h"

#include "archiver_error.h"
#include "dos_error.h"

#include <minizip/ioapi.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

// The zip library's view of an ArchiveFile. Everything here answers in the
// library's terms (counts and status codes) and never throws through it.
struct ArchiveFileCallbacks {
    static ArchiveFile& of(voidpf opaque) { return *static_cast<ArchiveFile*>(opaque); }

    static voidpf open(voidpf opaque, const void*, int) { return opaque; }

    static uLong read(voidpf opaque, voidpf, void* buffer, uLong size) {
        ArchiveFile& file = of(opaque);
        if (!file.pending_.empty() && !flush(file))
            return 0;
        uLong done = 0;
        uLong from_file = size;
        if (file.presented_) {
            // The file up to the cut, then the ending in its place.
            const std::uint64_t cut = file.presented_offset_;
            from_file = static_cast<uLong>(
                file.position_ >= cut ? 0 : std::min<std::uint64_t>(size, cut - file.position_));
        }
        while (done < from_file) {
            ssize_t got = pread(file.fd_, static_cast<char*>(buffer) + done, from_file - done,
                                static_cast<off_t>(file.position_));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                note_failure(file, errno);
                break;
            }
            if (got == 0)
                break;
            done += static_cast<uLong>(got);
            file.position_ += static_cast<std::uint64_t>(got);
        }
        if (file.presented_ && done == from_file && done < size) {
            const std::vector<std::uint8_t>& ending = file.presented_ending_;
            std::uint64_t at = file.position_ - file.presented_offset_;
            if (at < ending.size()) {
                std::size_t part = static_cast<std::size_t>(
                    std::min<std::uint64_t>(size - done, ending.size() - at));
                std::copy_n(ending.data() + at, part, static_cast<char*>(buffer) + done);
                done += static_cast<uLong>(part);
                file.position_ += part;
            }
        }
        return done;
    }

    // Writes gather in memory and reach the file in large pieces: the zip
    // library writes each field of a header on its own and goes back to
    // fill in sizes, which for an archive of many small entries made the
    // system calls cost more than the data.
    static uLong write(voidpf opaque, voidpf, const void* buffer, uLong size) {
        ArchiveFile& file = of(opaque);
        if (!file.writable_ || !file.writes_allowed_ || file.abandoned_ ||
            file.position_ < file.write_floor_) {
            note_failure(file, EPERM);
            return 0;
        }
        std::vector<std::uint8_t>& pending = file.pending_;
        const std::uint64_t pending_end = file.pending_start_ + pending.size();
        if (!pending.empty() &&
            (file.position_ < file.pending_start_ || file.position_ > pending_end)) {
            if (!flush(file))
                return 0;
        }
        if (pending.empty()) {
            file.pending_start_ = file.position_;
            pending.reserve(pending_limit + size);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        const std::size_t at = static_cast<std::size_t>(file.position_ - file.pending_start_);
        const std::size_t over = std::min<std::size_t>(size, pending.size() - at);
        std::copy_n(bytes, over, pending.begin() + static_cast<long>(at));
        pending.insert(pending.end(), bytes + over, bytes + size);
        file.position_ += size;
        if (pending.size() >= pending_limit && !flush(file))
            return 0;
        return size;
    }

    static bool flush(ArchiveFile& file) {
        std::vector<std::uint8_t>& pending = file.pending_;
        std::size_t done = 0;
        while (done < pending.size()) {
            ssize_t put = pwrite(file.fd_, pending.data() + done, pending.size() - done,
                                 static_cast<off_t>(file.pending_start_ + done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                note_failure(file, put < 0 ? errno : ENOSPC);
                pending.clear();
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
        pending.clear();
        return true;
    }

    static constexpr std::size_t pending_limit = std::size_t{1} << 20;

    static ZPOS64_T tell(voidpf opaque, voidpf) { return of(opaque).position_; }

    static long seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
        ArchiveFile& file = of(opaque);
        std::uint64_t base = 0;
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            base = file.position_;
            break;
        case ZLIB_FILEFUNC_SEEK_END: {
            if (file.presented_) {
                base = file.presented_offset_ + file.presented_ending_.size();
                break;
            }
            struct stat st;
            if ((!file.pending_.empty() && !flush(file)) || fstat(file.fd_, &st) != 0) {
                note_failure(file, errno);
                return -1;
            }
            base = static_cast<std::uint64_t>(st.st_size);
            break;
        }
        default:
            return -1;
        }
        file.position_ = base + offset;
        return 0;
    }

    // Closing a written archive cuts it at the end of what was written last
    // (the index's end) and flushes it to disk.
    static int close(voidpf opaque, voidpf) {
        ArchiveFile& file = of(opaque);
        if (!file.writable_ || !file.writes_allowed_ || file.abandoned_) {
            file.pending_.clear();
            return 0;
        }
        if (!file.pending_.empty() && !flush(file))
            return -1;
        if (ftruncate(file.fd_, static_cast<off_t>(file.position_)) != 0 || fsync(file.fd_) != 0) {
            note_failure(file, errno);
            return -1;
        }
        return 0;
    }

    static int error(voidpf opaque, voidpf) { return of(opaque).failure_ != 0 ? 1 : 0; }

    static void note_failure(ArchiveFile& file, int err) {
        if (file.failure_ == 0)
            file.failure_ = err;
    }
};

ArchiveFile::ArchiveFile(const Directory& directory, const std::string& name, Mode mode)
    : name_(name) {
    switch (mode) {
    case Mode::read:
        file_ = directory.open_for_reading(name);
        break;
    case Mode::update:
        file_ = directory.open_for_writing(name);
        break;
    case Mode::create: {
        // Made under a free name, then opened again for reading as well; the
        // file opened must be the one just made.
        File made = directory.create_new(name, NewFileAccess::shared);
        file_ = directory.open_for_writing(name);
        if (!file_.identity().same_file(made.identity()))
            throw_dos_error(DosErrorCode::path_file_access_error);
        break;
    }
    }
    fd_ = static_cast<int>(file_.native_handle());
    writable_ = mode != Mode::read;
    writes_allowed_ = mode == Mode::create;

    auto* functions = new zlib_filefunc64_def{};
    functions->zopen64_file = &ArchiveFileCallbacks::open;
    functions->zread_file = &ArchiveFileCallbacks::read;
    functions->zwrite_file = &ArchiveFileCallbacks::write;
    functions->ztell64_file = &ArchiveFileCallbacks::tell;
    functions->zseek64_file = &ArchiveFileCallbacks::seek;
    functions->zclose_file = &ArchiveFileCallbacks::close;
    functions->zerror_file = &ArchiveFileCallbacks::error;
    functions->opaque = this;
    functions_ = functions;
}

ArchiveFile::~ArchiveFile() {
    delete functions_;
}

mode_t ArchiveFile::permissions() const {
    struct stat st;
    if (fstat(fd_, &st) != 0)
        throw_errno_error(errno);
    return st.st_mode & 07777;
}

void ArchiveFile::set_permissions(mode_t mode) {
    if (fchmod(fd_, mode) != 0)
        throw_errno_error(errno);
}

std::uint64_t ArchiveFile::length() const {
    struct stat st;
    if (fstat(fd_, &st) != 0)
        throw_errno_error(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void ArchiveFile::present_as(std::uint64_t offset, std::vector<std::uint8_t> ending) {
    presented_ = true;
    presented_offset_ = offset;
    presented_ending_ = std::move(ending);
}

void ArchiveFile::allow_writes_from(std::uint64_t offset) {
    presented_ = false;
    presented_ending_.clear();
    writes_allowed_ = true;
    write_floor_ = offset;
}

void read_exactly_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset,
                     const std::string& name) {
    while (size > 0) {
        ssize_t got = pread(fd, data, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw ArchiverError("cannot read " + name + ": " + errno_text(errno));
        if (got == 0)
            throw ArchiverError(name + " became shorter while it was read");
        data += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
}

void flush_file(int fd) {
    if (fsync(fd) != 0)
        throw_errno_error(errno);
}

void write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            throw_errno_error(errno);
        if (put == 0)
            throw_dos_error(DosErrorCode::disk_full);
        bytes += put;
        size -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
}

} // namespace vek
