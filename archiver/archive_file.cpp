#include "archive_file.h"

#include "archiver_error.h"
#include "dos_error.h"

#include <algorithm>

namespace vek {

// The fenced, gathered writing of an ArchiveFile. A failure is noted in the
// file and answered with false, never thrown.
struct ArchiveFileWrites {
    // Writes gather in memory and reach the file in large pieces: a header
    // and the sizes filled in after its data are small writes, which for
    // an archive of many small entries made the system calls cost more
    // than the data.
    static bool write(ArchiveFile& file, const void* buffer, std::size_t size) {
        if (!file.writable_ || !file.writes_allowed_ || file.abandoned_ ||
            file.position_ < file.write_floor_) {
            note_failure(file, DosErrorCode::path_file_access_error);
            return false;
        }
        std::vector<std::uint8_t>& pending = file.pending_;
        const std::uint64_t pending_end = file.pending_start_ + pending.size();
        if (!pending.empty() &&
            (file.position_ < file.pending_start_ || file.position_ > pending_end)) {
            if (!flush(file))
                return false;
        }
        // A piece as large as a gathering goes to the file as it is, unless
        // its pages are to be compared with what the file holds.
        if (size >= pending_limit && !file.was_ &&
            (pending.empty() || file.position_ == pending_end)) {
            if (!pending.empty() && !flush(file))
                return false;
            try {
                file.file_.write_all_at(buffer, size, static_cast<std::int64_t>(file.position_));
            } catch (const DosError& error) {
                note_failure(file, error.code());
                return false;
            }
            file.position_ += size;
            return true;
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
            return false;
        return true;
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

    static void note_failure(ArchiveFile& file, DosErrorCode code) {
        if (!file.failure_)
            file.failure_ = code;
    }
};

ArchiveFile::ArchiveFile(const Directory& directory, const std::string& name, Mode mode) {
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
}

std::uint64_t ArchiveFile::length() const {
    return static_cast<std::uint64_t>(file_.length());
}

void ArchiveFile::allow_writes_from(std::uint64_t offset) {
    writes_allowed_ = true;
    write_floor_ = offset;
    // What was read of the part to be written over goes from the cache, so
    // that the writes dirty only the pages they change.
    if (offset > 0)
        file_.forget_cached_from(static_cast<std::int64_t>(offset));
}

bool ArchiveFile::write(std::span<const std::uint8_t> data) {
    return data.empty() || ArchiveFileWrites::write(*this, data.data(), data.size());
}

bool ArchiveFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    const std::uint64_t was = position_;
    position_ = offset;
    const bool written = write(data);
    position_ = was;
    return written;
}

bool ArchiveFile::close(bool durably) {
    return ArchiveFileWrites::end(*this, durably);
}

void read_exactly_at(const File& file, std::uint8_t* data, std::size_t size, std::uint64_t offset,
                     const std::string& name) {
    bool whole = false;
    try {
        whole = file.read_exactly_at(data, size, static_cast<std::int64_t>(offset));
    } catch (const DosError& error) {
        throw failure("cannot read " + name, error);
    }
    if (!whole)
        throw ArchiverError(name + " became shorter while it was read");
}

} // namespace vek
