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

constexpr char magic[8] = {'V', 'E', 'K', 'U', 'N', 'D', 'O', '2'};
constexpr std::size_t header_size = sizeof magic + 5 * 8;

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

void write_rollback_record(const Directory& directory, const std::string& name,
                           const RollbackRecord& record, const std::string& shown) {
    std::vector<std::uint8_t> bytes(magic, magic + sizeof magic);
    put64(bytes, record.device);
    put64(bytes, record.inode);
    put64(bytes, record.length);
    put64(bytes, record.offset);
    put64(bytes, record.tail.size());
    bytes.insert(bytes.end(), record.tail.begin(), record.tail.end());
    std::uint32_t crc = crc32_of(bytes);
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));

    try {
        directory.replace_whole(
            name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            NewFileAccess::owner_only);
    } catch (const DosError& error) {
        throw ArchiverError("cannot write beside " + shown + ": " + error.what());
    }
}

std::optional<RollbackRecord> read_rollback_record(const Directory& directory,
                                                   const std::string& name,
                                                   const std::string& shown) {
    auto unreadable = [&](const DosError& error) {
        return ArchiverError("cannot read the rollback record of " + shown + ": " + error.what());
    };
    File file;
    try {
        file = directory.open_for_reading(name);
    } catch (const DosError& error) {
        if (error.code() == DosErrorCode::file_not_found)
            return std::nullopt;
        throw unreadable(error);
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    try {
        while (std::size_t got = file.read_some(buffer, sizeof buffer))
            bytes.insert(bytes.end(), buffer, buffer + got);
    } catch (const DosError& error) {
        throw unreadable(error);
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
    record.device = get64(bytes.data() + 8);
    record.inode = get64(bytes.data() + 16);
    record.length = get64(bytes.data() + 24);
    record.offset = get64(bytes.data() + 32);
    std::uint64_t tail = get64(bytes.data() + 40);
    if (tail != body - header_size || record.offset + tail != record.length)
        throw damaged();
    record.tail.assign(bytes.begin() + header_size, bytes.begin() + static_cast<long>(body));
    return record;
}

void restore_archive(const Directory& directory, const std::string& name,
                     const RollbackRecord& record, const std::string& shown) {
    try {
        File file = directory.open_for_writing(name);
        const FileIdentity archive = file.identity();
        if (archive.device != record.device || archive.inode != record.inode)
            throw ArchiverError("the rollback record of " + shown + " is for another file; " +
                                shown + " may be incomplete");
        file.write_all_at(record.tail.data(), record.tail.size(),
                          static_cast<std::int64_t>(record.offset));
        file.truncate(static_cast<std::int64_t>(record.length));
        file.flush();
        file.close_checked();
    } catch (const DosError& error) {
        throw ArchiverError("cannot restore " + shown + ": " + error.what());
    }
}

void remove_durably(const Directory& directory, const std::string& name, const std::string& shown) {
    try {
        directory.remove_note(name);
        directory.flush();
    } catch (const DosError& error) {
        throw ArchiverError("cannot remove a file beside " + shown + ": " + error.what());
    }
}

} // namespace vek
