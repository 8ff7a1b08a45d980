#include "zip_reader.h"

#include "archiver_error.h"
#include "zip_format.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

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
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw ArchiverError("cannot open " + shown + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode))
        throw ArchiverError(shown + " is not a zip archive");
    int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        throw ArchiverError("cannot open " + shown + ": " + errno_text(errno));
    ::close(probe);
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
    unz_global_info64 global;
    bool sound = unzGetGlobalInfo64(zip, &global) == UNZ_OK;
    int status = sound ? unzGoToFirstFile(zip) : UNZ_BADZIPFILE;
    if (status == UNZ_OK) {
        // minizip stands at the index's first entry.
        unz64_file_pos first;
        sound = unzGetFilePos64(zip, &first) == UNZ_OK &&
                read_index(first.pos_in_zip_directory, global.number_entry,
                           static_cast<std::uint64_t>(st.st_size));
    } else {
        sound = sound && status == UNZ_END_OF_LIST_OF_FILE && global.number_entry == 0;
    }
    if (!sound || (global.size_comment > 0 && !read_comment(global.size_comment))) {
        unzClose(zip);
        zip_ = nullptr;
        throw ArchiverError("the index of " + shown + " is damaged");
    }
}

namespace {

using zip::le16;
using zip::le32;
using zip::le64;

// The index read front to back in windows: each entry's fixed part, name,
// extra field and comment lie whole in the window when they are looked at.
class IndexScan {
  public:
    IndexScan(int fd, std::uint64_t from, std::uint64_t end) : fd_(fd), next_(from), end_(end) {}

    // The next `n` bytes, or null past the archive's end or on a read error.
    const std::uint8_t* take(std::size_t n) {
        if (window_.size() - at_ < n) {
            std::vector<std::uint8_t> kept(window_.begin() + static_cast<std::ptrdiff_t>(at_),
                                           window_.end());
            std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max(n, window_size) - kept.size(), end_ - next_));
            kept.resize(kept.size() + want);
            std::size_t got = 0;
            while (got < want) {
                ssize_t r = pread(fd_, kept.data() + (kept.size() - want) + got, want - got,
                                  static_cast<off_t>(next_ + got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    return nullptr;
                got += static_cast<std::size_t>(r);
            }
            next_ += want;
            window_ = std::move(kept);
            at_ = 0;
            if (window_.size() < n)
                return nullptr;
        }
        const std::uint8_t* bytes = window_.data() + at_;
        at_ += n;
        offset_ += n;
        return bytes;
    }

    // How far the scan has come from where it began.
    std::uint64_t offset() const { return offset_; }

  private:
    static constexpr std::size_t window_size = std::size_t{256} << 10;
    int fd_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::vector<std::uint8_t> window_;
    std::size_t at_ = 0;
    std::uint64_t offset_ = 0;
};

} // namespace

// Reads the index itself: minizip walks it with several reads and parses per
// entry, which for an archive of years of nights cost more than the night.
// Each entry is what minizip would give for it, zip64 sizes included.
bool ZipReader::read_index(std::uint64_t start, std::uint64_t count, std::uint64_t length) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (start > length)
        return false;
    IndexScan scan(fd, start, length);
    entries_.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(count, length / zip::central_header_size)));
    for (std::uint64_t number = 0; number < count; ++number) {
        std::uint64_t position = start + scan.offset();
        const std::uint8_t* fixed = scan.take(zip::central_header_size);
        if (!fixed || le32(fixed) != zip::central_header_signature)
            return false;
        EntryInfo entry;
        entry.version_made_by = le16(fixed + 4);
        entry.flag = le16(fixed + 8);
        entry.method = le16(fixed + 10);
        entry.dos_date = le32(fixed + 12);
        entry.crc = le32(fixed + 16);
        entry.compressed_size = le32(fixed + 20);
        entry.size = le32(fixed + 24);
        std::size_t name_length = le16(fixed + 28);
        std::size_t extra_length = le16(fixed + 30);
        std::size_t comment_length = le16(fixed + 32);
        entry.internal_attributes = le16(fixed + 36);
        entry.external_attributes = le32(fixed + 38);
        const std::uint8_t* rest = scan.take(name_length + extra_length + comment_length);
        if (!rest)
            return false;
        // A name ends at its first NUL, as minizip hands it over.
        const auto* name = reinterpret_cast<const char*>(rest);
        entry.name.assign(name, std::find(name, name + name_length, '\0'));
        entry.central_extra.assign(rest + name_length, rest + name_length + extra_length);
        entry.comment.assign(reinterpret_cast<const char*>(rest + name_length + extra_length),
                             comment_length);
        // The zip64 field holds, in order, each value its fixed field could not.
        for (std::size_t at = 0; at + 4 <= extra_length;) {
            const std::uint8_t* field = rest + name_length + at;
            std::size_t size = le16(field + 2);
            if (at + 4 + size > extra_length)
                break;
            if (le16(field) == zip::zip64_extra_id) {
                const std::uint8_t* value = field + 4;
                const std::uint8_t* value_end = value + size;
                auto wide = [&](std::uint64_t& target) {
                    if (value + 8 > value_end)
                        return;
                    target = le64(value);
                    value += 8;
                };
                if (entry.size == zip::classic_size_limit)
                    wide(entry.size);
                if (entry.compressed_size == zip::classic_size_limit)
                    wide(entry.compressed_size);
            }
            at += 4 + size;
        }
        entry.directory_position = position;
        entry.directory_number = number;
        entries_.push_back(std::move(entry));
    }
    return true;
}

bool ZipReader::read_comment(unsigned long size) {
    std::vector<char> text(size + 1);
    int got = unzGetGlobalComment(zip_, text.data(), static_cast<uLong>(text.size()));
    if (got < 0)
        return false;
    comment_.assign(text.data(), static_cast<std::size_t>(got));
    return true;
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
    if ((entry.flag & zip::flag_encrypted) && !raw)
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
