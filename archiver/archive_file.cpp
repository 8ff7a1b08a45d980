#include "archive_file.h"

#include "archiver_error.h"
#include "dos_error.h"

#include <minizip/ioapi.h>

#include <algorithm>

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
        if (from_file > 0) {
            try {
                done = static_cast<uLong>(file.file_.read_at(
                    buffer, from_file, static_cast<std::int64_t>(file.position_)));
            } catch (const DosError& error) {
                note_failure(file, error.code());
            }
            file.position_ += done;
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
            note_failure(file, DosErrorCode::path_file_access_error);
            return 0;
        }
        std::vector<std::uint8_t>& pending = file.pending_;
        const std::uint64_t pending_end = file.pending_start_ + pending.size();
        if (!pending.empty() &&
            (file.position_ < file.pending_start_ || file.position_ > pending_end)) {
            if (!flush(file))
                return 0;
        }
        // A piece as large as a gathering goes to the file as it is, unless
        // its pages are to be compared with what the file holds.
        if (size >= pending_limit && !file.was_ &&
            (pending.empty() || file.position_ == pending_end)) {
            if (!pending.empty() && !flush(file))
                return 0;
            try {
                file.file_.write_all_at(buffer, size, static_cast<std::int64_t>(file.position_));
            } catch (const DosError& error) {
                note_failure(file, error.code());
                return 0;
            }
            file.position_ += size;
            return size;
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
        try {
            for (const auto& [from, to] : changed_parts(file))
                file.file_.write_all_at(pending.data() + from, to - from,
                                        static_cast<std::int64_t>(file.pending_start_ + from));
        } catch (const DosError& error) {
            note_failure(file, error.code());
            pending.clear();
            return false;
        }
        pending.clear();
        return true;
    }

    static constexpr std::size_t pending_limit = std::size_t{1} << 20;
    static constexpr std::uint64_t page_size = 4096;

    // The parts of what is pending that are to be written, as offsets into
    // it: all of it, but for the whole pages the file holds as they are.
    static std::vector<std::pair<std::size_t, std::size_t>> changed_parts(ArchiveFile& file) {
        const std::vector<std::uint8_t>& pending = file.pending_;
        const std::uint64_t start = file.pending_start_;
        const std::uint64_t end = start + pending.size();
        std::vector<std::pair<std::size_t, std::size_t>> parts;
        const ByteSource* was = file.was_;
        if (!was || end <= was->start() || start >= was->end()) {
            parts.emplace_back(0, pending.size());
            return parts;
        }
        const std::uint64_t from = std::max(start, was->start());
        const std::uint64_t to = std::min(end, was->end());
        std::vector<std::uint8_t>& old = file.compared_;
        old.resize(static_cast<std::size_t>(to - from));
        try {
            was->read(from, old);
        } catch (const ArchiverError&) {
            parts.emplace_back(0, pending.size()); // written whole, as without it
            return parts;
        }
        auto add = [&](std::uint64_t a, std::uint64_t b) {
            const std::size_t at = static_cast<std::size_t>(a - start);
            const std::size_t until = static_cast<std::size_t>(b - start);
            if (!parts.empty() && parts.back().second == at)
                parts.back().second = until;
            else
                parts.emplace_back(at, until);
        };
        for (std::uint64_t page = start; page < end;) {
            const std::uint64_t next = std::min(end, (page / page_size + 1) * page_size);
            const bool whole = page % page_size == 0 && next % page_size == 0;
            const bool same = whole && page >= from && next <= to &&
                              std::equal(pending.begin() + static_cast<long>(page - start),
                                         pending.begin() + static_cast<long>(next - start),
                                         old.begin() + static_cast<long>(page - from));
            if (!same)
                add(page, next);
            page = next;
        }
        return parts;
    }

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
            if (!file.pending_.empty() && !flush(file))
                return -1;
            try {
                base = static_cast<std::uint64_t>(file.file_.length());
            } catch (const DosError& error) {
                note_failure(file, error.code());
                return -1;
            }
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
    static int close(voidpf opaque, voidpf) { return end(of(opaque), true) ? 0 : -1; }

    // Cuts the file at the position, all that was written in it, and with
    // `durably` flushes it to disk.
    static bool end(ArchiveFile& file, bool durably) {
        if (!file.writable_ || !file.writes_allowed_ || file.abandoned_) {
            file.pending_.clear();
            return true;
        }
        if (!file.pending_.empty() && !flush(file))
            return false;
        try {
            file.file_.truncate(static_cast<std::int64_t>(file.position_));
            if (durably)
                file.file_.flush();
        } catch (const DosError& error) {
            note_failure(file, error.code());
            return false;
        }
        return true;
    }

    static int error(voidpf opaque, voidpf) { return of(opaque).failure_ ? 1 : 0; }

    static void note_failure(ArchiveFile& file, DosErrorCode code) {
        if (!file.failure_)
            file.failure_ = code;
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

std::uint64_t ArchiveFile::length() const {
    return static_cast<std::uint64_t>(file_.length());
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
    // What was read of the part to be written over goes from the cache, so
    // that the writes dirty only the pages they change.
    if (offset > 0)
        file_.forget_cached_from(static_cast<std::int64_t>(offset));
}

bool ArchiveFile::write(std::span<const std::uint8_t> data) {
    return data.empty() ||
           ArchiveFileCallbacks::write(this, nullptr, data.data(),
                                       static_cast<uLong>(data.size())) == data.size();
}

bool ArchiveFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    const std::uint64_t was = position_;
    position_ = offset;
    const bool written = write(data);
    position_ = was;
    return written;
}

bool ArchiveFile::close(bool durably) {
    return ArchiveFileCallbacks::end(*this, durably);
}

void read_exactly_at(const File& file, std::uint8_t* data, std::size_t size, std::uint64_t offset,
                     const std::string& name) {
    bool whole = false;
    try {
        whole = file.read_exactly_at(data, size, static_cast<std::int64_t>(offset));
    } catch (const DosError& error) {
        throw ArchiverError("cannot read " + name + ": " + error.what());
    }
    if (!whole)
        throw ArchiverError(name + " became shorter while it was read");
}

} // namespace vek
