#include "rollback.h"

#include "archive_file.h"
#include "archiver_error.h"
#include "compression.h"
#include "dos_error.h"
#include "dos_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vek {
namespace {

// The record: this magic, the archive's old length, the offset, the number
// of saved bytes (each eight bytes, little-endian), the saved bytes, and a
// CRC-32 of everything before it.
constexpr char magic[8] = {'V', 'E', 'K', 'U', 'N', 'D', 'O', '1'};
constexpr std::size_t header_size = sizeof magic + 3 * 8;
constexpr std::size_t chunk_size = std::size_t{1} << 20;

void put64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= std::uint64_t{in[i]} << (8 * i);
    return value;
}

ArchiverError damaged(const std::string& shown) {
    return ArchiverError("the rollback record of " + shown + " is damaged; " + shown +
                         " may be incomplete");
}

// Checks the record open as `fd` whole, its CRC read through.
RollbackRecord check_record(int fd, const std::string& shown) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw ArchiverError("cannot read the rollback record of " + shown + ": " +
                            errno_text(errno));
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || size < header_size + 4)
        throw damaged(shown);
    const std::uint64_t body = size - 4;
    const std::string name = "the rollback record of " + shown;
    std::uint8_t header[header_size];
    std::uint8_t trailer[4];
    read_exactly_at(fd, header, header_size, 0, name);
    read_exactly_at(fd, trailer, sizeof trailer, body, name);
    if (std::memcmp(header, magic, sizeof magic) != 0)
        throw damaged(shown);
    RollbackRecord record;
    record.length = get64(header + 8);
    record.offset = get64(header + 16);
    const std::uint64_t saved = get64(header + 24);
    if (saved != body - header_size || record.offset > record.length ||
        record.length - record.offset != saved)
        throw damaged(shown);
    std::vector<std::uint8_t> buffer(chunk_size);
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0; at < body;) {
        std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, body - at));
        read_exactly_at(fd, buffer.data(), part, at, name);
        crc = crc32_of(std::span(buffer.data(), part), crc);
        at += part;
    }
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= std::uint32_t{trailer[i]} << (8 * i);
    if (crc != stored)
        throw damaged(shown);
    return record;
}

} // namespace

void write_rollback_record(const std::string& path, int archive, const RollbackRecord& record,
                           const std::string& shown) {
    auto failed = [&](const DosError& error) {
        return ArchiverError("cannot write beside " + shown + ": " + error.what());
    };
    std::string passing = path + "-new";
    unlink(passing.c_str());
    FileHandle out(::open(passing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.is_open())
        throw failed(DosError(dos_error_from_errno(errno)));
    try {
        std::uint8_t header[header_size];
        std::memcpy(header, magic, sizeof magic);
        put64(header + 8, record.length);
        put64(header + 16, record.offset);
        put64(header + 24, record.length - record.offset);
        write_all_at(out.get(), header, header_size, 0);
        std::uint32_t crc = crc32_of(std::span<const std::uint8_t>(header, header_size));
        std::vector<std::uint8_t> buffer(chunk_size);
        std::uint64_t written = header_size;
        for (std::uint64_t at = record.offset; at < record.length;) {
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, record.length - at));
            read_exactly_at(archive, buffer.data(), part, at, shown);
            crc = crc32_of(std::span(buffer.data(), part), crc);
            write_all_at(out.get(), buffer.data(), part, written);
            written += part;
            at += part;
        }
        std::uint8_t trailer[4];
        for (int i = 0; i < 4; ++i)
            trailer[i] = static_cast<std::uint8_t>(crc >> (8 * i));
        write_all_at(out.get(), trailer, sizeof trailer, written);
        flush_file(out.get());
        // What is flushed must read back whole before the archive is touched.
        try {
            check_record(out.get(), shown);
        } catch (const ArchiverError&) {
            throw DosError(DosErrorCode::device_io_error);
        }
        out.close();
        if (rename(passing.c_str(), path.c_str()) != 0)
            throw_errno_error(errno);
        flush_directory_of(path);
    } catch (const DosError& error) {
        out.close();
        unlink(passing.c_str());
        throw failed(error);
    } catch (...) {
        out.close();
        unlink(passing.c_str());
        throw;
    }
}

std::optional<RollbackRecord> read_rollback_record(const std::string& path,
                                                   const std::string& shown) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open()) {
        if (errno == ENOENT)
            return std::nullopt;
        throw ArchiverError("cannot read the rollback record of " + shown + ": " +
                            errno_text(errno));
    }
    return check_record(file.get(), shown);
}

void restore_archive(const std::string& archive_path, const std::string& record_path,
                     const RollbackRecord& record, const std::string& shown) {
    FileHandle saved(::open(record_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!saved.is_open())
        throw ArchiverError("cannot read the rollback record of " + shown + ": " +
                            errno_text(errno));
    // The record, read again: it must still be the one that was checked.
    RollbackRecord again = check_record(saved.get(), shown);
    if (again.length != record.length || again.offset != record.offset)
        throw damaged(shown);
    FileHandle file(::open(archive_path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.is_open())
        throw ArchiverError("cannot restore " + shown + ": " + errno_text(errno));
    struct stat st;
    if (fstat(file.get(), &st) != 0)
        throw ArchiverError("cannot restore " + shown + ": " + errno_text(errno));
    if (static_cast<std::uint64_t>(st.st_size) < record.offset)
        throw damaged(shown);
    try {
        std::vector<std::uint8_t> buffer(chunk_size);
        for (std::uint64_t at = record.offset; at < record.length;) {
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, record.length - at));
            read_exactly_at(saved.get(), buffer.data(), part, header_size + (at - record.offset),
                            shown);
            write_all_at(file.get(), buffer.data(), part, at);
            at += part;
        }
        if (ftruncate(file.get(), static_cast<off_t>(record.length)) != 0)
            throw_errno_error(errno);
        flush_file(file.get());
    } catch (const DosError& error) {
        throw ArchiverError("cannot restore " + shown + ": " + error.what());
    }
}

SavedTail::SavedTail(const std::string& record_path, const RollbackRecord& record,
                     std::string shown)
    : record_(record), shown_(std::move(shown)) {
    fd_ = ::open(record_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw ArchiverError("cannot read the rollback record of " + shown_ + ": " +
                            errno_text(errno));
}

SavedTail::~SavedTail() {
    if (fd_ >= 0)
        ::close(fd_);
}

void SavedTail::read(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset < record_.offset || offset > record_.length ||
        buffer.size() > record_.length - offset)
        throw ArchiverError("the tail of " + shown_ + " is damaged");
    read_exactly_at(fd_, buffer.data(), buffer.size(), header_size + (offset - record_.offset),
                    "the rollback record of " + shown_);
}

void remove_durably(const std::string& path, const std::string& shown) {
    try {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw_errno_error(errno);
        flush_directory_of(path);
    } catch (const DosError& error) {
        throw ArchiverError("cannot remove a file beside " + shown + ": " + error.what());
    }
}

} // namespace vek
