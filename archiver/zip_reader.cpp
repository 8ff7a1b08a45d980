#include "zip_reader.h"

#include "archiver_error.h"
#include "dos_error.h"
#include "index_check.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

std::string errno_text(int err) {
    return dos_error_message(dos_error_from_errno(err));
}

namespace {

// minizip reads an index entry by entry, each a seek and a few small reads;
// through stdio every seek is a system call, which made reading the index of
// an archive of some thousand days cost more than packing the night's logs.
// This file answers seeks without the kernel and small reads from a window
// of the archive read with one pread. An archive does not change while a
// reader has it open.
class WindowedFile {
  public:
    static constexpr std::size_t window_size = std::size_t{256} << 10;

    static voidpf open(voidpf, const void* path, int) {
        int fd = ::open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            ::close(fd);
            return nullptr;
        }
        return new WindowedFile(fd, static_cast<std::uint64_t>(st.st_size));
    }

    static uLong read(voidpf, voidpf stream, void* buffer, uLong size) {
        return static_cast<WindowedFile*>(stream)->read(static_cast<std::uint8_t*>(buffer), size);
    }

    static uLong write(voidpf, voidpf, const void*, uLong) { return 0; }

    static ZPOS64_T tell(voidpf, voidpf stream) {
        return static_cast<WindowedFile*>(stream)->position_;
    }

    static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto* file = static_cast<WindowedFile*>(stream);
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            file->position_ = offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_CUR:
            file->position_ += offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_END:
            file->position_ = file->size_ + offset;
            return 0;
        default:
            return -1;
        }
    }

    static int close(voidpf, voidpf stream) {
        delete static_cast<WindowedFile*>(stream);
        return 0;
    }

    static int error(voidpf, voidpf stream) {
        return static_cast<WindowedFile*>(stream)->failed_ ? 1 : 0;
    }

    ~WindowedFile() { ::close(fd_); }

  private:
    WindowedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    uLong read(std::uint8_t* buffer, uLong size) {
        uLong done = 0;
        while (done < size) {
            if (position_ >= window_start_ && position_ < window_start_ + window_length_) {
                std::size_t at = static_cast<std::size_t>(position_ - window_start_);
                std::size_t part = std::min<std::size_t>(window_length_ - at, size - done);
                std::copy_n(window_.data() + at, part, buffer + done);
                done += part;
                position_ += part;
                continue;
            }
            // A large read goes straight to the caller's buffer. Windows lie
            // on multiples of their size, so that the search for the index's
            // end, stepping back from the archive's end, stays in one or two.
            bool direct = size - done >= window_size;
            std::uint8_t* into = direct ? buffer + done : window_.data();
            std::size_t want = direct ? size - done : window_size;
            std::uint64_t from = direct ? position_ : position_ - position_ % window_size;
            ssize_t got = pread(fd_, into, want, static_cast<off_t>(from));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failed_ = true;
                break;
            }
            if (got == 0)
                break;
            if (direct) {
                done += static_cast<uLong>(got);
                position_ += static_cast<std::uint64_t>(got);
            } else {
                window_start_ = from;
                window_length_ = static_cast<std::size_t>(got);
                if (position_ >= from + window_length_)
                    break; // the position is past the archive's end
            }
        }
        return done;
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> window_ = std::vector<std::uint8_t>(window_size);
    std::uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
    bool failed_ = false;
};

} // namespace

ZipReader::ZipReader(const std::string& path, const std::string& shown)
    : path_(path), shown_(shown) {
    // minizip cannot tell a missing file from one that is not a zip.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw ArchiverError("cannot open " + shown + ": " + errno_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw ArchiverError("cannot open " + shown + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode))
        throw ArchiverError(shown + " is not a zip archive");
    CheckedIndex index = read_checked_index(fd, static_cast<std::uint64_t>(st.st_size), shown);
    entries_ = std::move(index.entries);
    comment_ = std::move(index.comment);
    index_offset_ = index.offset;
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &WindowedFile::open;
    functions.zread_file = &WindowedFile::read;
    functions.zwrite_file = &WindowedFile::write;
    functions.ztell64_file = &WindowedFile::tell;
    functions.zseek64_file = &WindowedFile::seek;
    functions.zclose_file = &WindowedFile::close;
    functions.zerror_file = &WindowedFile::error;
    unzFile zip = unzOpen2_64(path.c_str(), &functions);
    if (!zip)
        throw ArchiverError(shown + " is not a zip archive");
    zip_ = zip;
    // minizip reads the entries' data where the checked index says; it must
    // see the same index.
    unz_global_info64 global;
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK || global.number_entry != entries_.size()) {
        unzClose(zip);
        zip_ = nullptr;
        throw ArchiverError("the index of " + shown + " is damaged");
    }
}

ZipReader::~ZipReader() {
    if (zip_) {
        if (is_open_)
            unzCloseCurrentFile(zip_);
        unzClose(zip_);
    }
}

void ZipReader::fail_damaged(std::size_t index) const {
    throw ArchiverError("entry " + entries_.at(index).name + " of " + shown_ + " is damaged");
}

void ZipReader::open_entry(std::size_t index, bool raw) {
    if (is_open_)
        close_entry();
    const EntryInfo& entry = entries_.at(index);
    unz64_file_pos position{entry.directory_position, entry.directory_number};
    if (unzGoToFilePos64(zip_, &position) != UNZ_OK)
        fail_damaged(index);
    if (!raw && entry.method != 0 && entry.method != Z_DEFLATED)
        throw ArchiverError("entry " + entry.name + " of " + shown_ +
                            " uses a method this program cannot read");
    if ((entry.flag & 1) && !raw)
        throw ArchiverError("entry " + entry.name + " of " + shown_ + " is encrypted");
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(zip_, &method, &level, raw ? 1 : 0) != UNZ_OK)
        fail_damaged(index);
    open_ = index;
    is_open_ = true;
    raw_ = raw;
}

std::size_t ZipReader::read(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        unsigned want =
            static_cast<unsigned>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
        int got = unzReadCurrentFile(zip_, buffer.data() + done, want);
        if (got < 0)
            fail_damaged(open_);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void ZipReader::read_exactly(std::span<std::uint8_t> buffer) {
    if (read(buffer) != buffer.size())
        fail_damaged(open_);
}

std::vector<std::uint8_t> ZipReader::local_extra() {
    int length = unzGetLocalExtrafield(zip_, nullptr, 0);
    if (length < 0)
        fail_damaged(open_);
    std::vector<std::uint8_t> extra(static_cast<std::size_t>(length));
    if (length > 0 &&
        unzGetLocalExtrafield(zip_, extra.data(), static_cast<unsigned>(length)) != length)
        fail_damaged(open_);
    return extra;
}

void ZipReader::close_entry() {
    if (!is_open_)
        return;
    is_open_ = false;
    int status = unzCloseCurrentFile(zip_);
    // A raw read stops where it is asked to, so only an inflated entry's
    // CRC means anything here.
    if (status != UNZ_OK && !raw_)
        fail_damaged(open_);
}

} // namespace vek
