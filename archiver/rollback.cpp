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

namespace vek {
namespace {

constexpr char magic[8] = {'V', 'E', 'K', 'U', 'N', 'D', 'O', '1'};
constexpr std::size_t header_size = sizeof magic + 3 * 8;

void put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= std::uint64_t{in[i]} << (8 * i);
    return value;
}

} // namespace

void write_rollback_record(const std::string& path, const RollbackRecord& record,
                           const std::string& shown) {
    std::vector<std::uint8_t> bytes(magic, magic + sizeof magic);
    put64(bytes, record.length);
    put64(bytes, record.offset);
    put64(bytes, record.tail.size());
    bytes.insert(bytes.end(), record.tail.begin(), record.tail.end());
    std::uint32_t crc = crc32_of(bytes);
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));

    try {
        replace_file_whole(path, bytes.data(), bytes.size());
    } catch (const DosError& error) {
        throw ArchiverError("cannot write beside " + shown + ": " + error.what());
    }
}

std::optional<RollbackRecord> read_rollback_record(const std::string& path,
                                                   const std::string& shown) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        if (errno == ENOENT)
            return std::nullopt;
        throw ArchiverError("cannot read the rollback record of " + shown + ": " +
                            errno_text(errno));
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw ArchiverError("cannot read the rollback record of " + shown + ": " +
                                errno_text(errno));
        if (got == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    auto damaged = [&] {
        return ArchiverError("the rollback record of " + shown + " is damaged; " + shown +
                             " may be incomplete");
    };
    if (bytes.size() < header_size + 4 || std::memcmp(bytes.data(), magic, sizeof magic) != 0)
        throw damaged();
    std::size_t body = bytes.size() - 4;
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= std::uint32_t{bytes[body + i]} << (8 * i);
    if (crc32_of(std::span(bytes.data(), body)) != stored)
        throw damaged();
    RollbackRecord record;
    record.length = get64(bytes.data() + 8);
    record.offset = get64(bytes.data() + 16);
    std::uint64_t tail = get64(bytes.data() + 24);
    if (tail != body - header_size || record.offset + tail != record.length)
        throw damaged();
    record.tail.assign(bytes.begin() + header_size, bytes.begin() + static_cast<long>(body));
    return record;
}

void restore_archive(const std::string& archive_path, const RollbackRecord& record,
                     const std::string& shown) {
    try {
        FileHandle file(::open(archive_path.c_str(), O_WRONLY | O_CLOEXEC));
        if (!file.is_open())
            throw_errno_error(errno);
        write_all_at(file.get(), record.tail.data(), record.tail.size(), record.offset);
        if (ftruncate(file.get(), static_cast<off_t>(record.length)) != 0 || fsync(file.get()) != 0)
            throw_errno_error(errno);
    } catch (const DosError& error) {
        throw ArchiverError("cannot restore " + shown + ": " + error.what());
    }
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
