/*
 * Saves the archive's bytes from an offset to its end in a record beside it, before a night writes
 * over them, and puts them back if the night fails. A record gets its real name only after it was
 * flushed, read back and checked, and it is checked again before a restore. RollbackGuard ties
 * this together: making it writes the record, commit() removes the record, and otherwise the old
 * tail is written back and the archive cut to its old length. A record left standing serves a
 * later run through read_rollback_record() and restore_archive().
 */
#include "rollback.h"

#include "archive_file.h"
#include "archiver_error.h"
#include "compression.h"
#include "dos_error.h"
#include "pending_file.h"
#include "stored_part.h"
#include "zip_format.h"

#include <cassert>
#include <cstring>
#include <vector>

namespace vek {
namespace {

// The record: this magic, the archive's device and inode, its old length,
// the offset, the number of saved bytes (each eight bytes, little-endian),
// the saved bytes, and a CRC-32 of everything before it.
constexpr char magic[8] = {'V', 'E', 'K', 'U', 'N', 'D', 'O', '2'};
// 8 bytes of magic and five numbers of 8 make 48; the saved bytes start there.
constexpr std::size_t header_size = sizeof magic + 5 * 8;
// The most that is held in memory at once while a tail is copied.
constexpr std::size_t chunk_size = std::size_t{1} << 20;

ArchiverError damaged(const std::string& shown) {
    return ArchiverError("the rollback record of " + shown + " is damaged; " + shown +
                         " may be incomplete");
}

ArchiverError unreadable(const std::string& shown, const DosError& error) {
    return failure("cannot read the rollback record of " + shown, error);
}

// Tells two failures apart: a read that fails is reported as unreadable, while a record that ends
// too early is damaged.
void read_record_at(const File& file, std::uint8_t* data, std::size_t size, std::uint64_t offset,
                    const std::string& shown) {
    bool whole;
    try {
        whole = file.read_exactly_at(data, size, static_cast<std::int64_t>(offset));
    } catch (const DosError& error) {
        throw unreadable(shown, error);
    }
    if (!whole)
        throw damaged(shown);
}

// Checks the open record whole, its CRC read through.
RollbackRecord check_record(const File& file, const std::string& shown) {
    std::uint64_t size = 0;
    try {
        size = static_cast<std::uint64_t>(file.length());
    } catch (const DosError& error) {
        throw unreadable(shown, error);
    }
    // The least a record can be is 52 bytes, the header and the CRC with an empty tail; anything
    // shorter would make the subtractions below wrap.
    if (size < header_size + 4)
        throw damaged(shown);
    const std::uint64_t body = size - 4;
    std::uint8_t header[header_size];
    std::uint8_t trailer[4];
    read_record_at(file, header, header_size, 0, shown);
    read_record_at(file, trailer, sizeof trailer, body, shown);
    if (std::memcmp(header, magic, sizeof magic) != 0)
        throw damaged(shown);
    RollbackRecord record;
    record.device = zip::le64(header + 8);
    record.inode = zip::le64(header + 16);
    record.length = zip::le64(header + 24);
    record.offset = zip::le64(header + 32);
    const std::uint64_t saved = zip::le64(header + 40);
    // The three sizes must agree. An offset of 100 and a length of 150 mean 50 saved bytes in a
    // record of 102: the body is 98, less 48 is 50. The offset is compared before it is
    // subtracted, so a wild one cannot wrap.
    if (saved != body - header_size || record.offset > record.length ||
        record.length - record.offset != saved)
        throw damaged(shown);
    // The saved bytes are read through last, once the cheap checks have passed.
    std::uint32_t crc = 0;
    try {
        crc = crc_of(file, body);
    } catch (const DosError& error) {
        throw unreadable(shown, error);
    }
    if (crc != zip::le32(trailer))
        throw damaged(shown);
    return record;
}

} // namespace

std::string passing_record_name(const std::string& name) {
    // A passing name, so that removing the record removes it too.
    constexpr std::string_view suffix = "saving";
    static_assert(suffix.size() == passing_suffix_length);
    return passing_name(name, suffix);
}

File write_rollback_record(const Directory& directory, const std::string& name, const File& archive,
                           const RollbackRecord& record, const std::string& shown) {
    assert(record.offset <= record.length);
    const std::string passing = passing_record_name(name);
    try {
        // As any note of ours: what stands under the name must be one.
        EntryStatus standing = directory.status(name);
        // Either nothing stands there yet or a plain writable file does; a link, a directory or a
        // read-only file is refused before anything is written.
        if (standing.kind != EntryKind::missing &&
            (standing.kind != EntryKind::regular || standing.read_only))
            throw_dos_error(DosErrorCode::path_file_access_error);
        PendingFile pending =
            PendingFile::create(directory, passing, name, NewFileAccess::owner_only);
        File& out = pending.file();
        std::uint8_t header[header_size];
        std::memcpy(header, magic, sizeof magic);
        zip::store_le(header + 8, record.device, 8);
        zip::store_le(header + 16, record.inode, 8);
        zip::store_le(header + 24, record.length, 8);
        zip::store_le(header + 32, record.offset, 8);
        zip::store_le(header + 40, record.length - record.offset, 8);
        out.write_all_at(header, header_size, 0);
        std::uint32_t crc = crc32_of(std::span<const std::uint8_t>(header, header_size));
        // No bigger than the tail itself; for an empty tail the buffer is empty and the loop does
        // not run.
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk_size, record.length - record.offset)));
        std::uint64_t written = header_size;
        // A tail of 2.5 MiB goes in three parts, of 1, 1 and 0.5 MiB. `at` counts in the archive
        // and `written` in the record, 48 bytes in at the start.
        for (std::uint64_t at = record.offset; at < record.length;) {
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, record.length - at));
            read_exactly_at(archive, buffer.data(), part, at, shown);
            // Carried on from the header's CRC, so that the sum covers header and tail as one run,
            // the way check_record() reads them.
            crc = crc32_of(std::span(buffer.data(), part), crc);
            out.write_all_at(buffer.data(), part, static_cast<std::int64_t>(written));
            written += part;
            at += part;
        }
        std::uint8_t trailer[4];
        zip::store_le(trailer, crc, 4);
        out.write_all_at(trailer, sizeof trailer, static_cast<std::int64_t>(written));
        out.flush();
        const FileIdentity made = out.identity();
        pending.close();
        // What is flushed must read back whole before the archive is touched,
        // from the file written and no other.
        File saved = pending.read_back();
        if (!saved.identity().same_file(made))
            throw_dos_error(DosErrorCode::path_file_access_error);
        // The archive is still untouched here, so the message that it may be incomplete would be
        // wrong. The error is turned into a device error, which the outer handler reports as a
        // failure to write.
        try {
            if (check_record(saved, shown) != record)
                throw damaged(shown);
        } catch (const ArchiverError&) {
            throw_dos_error(DosErrorCode::device_io_error);
        }
        pending.commit();
        // The file that was checked stays open for the caller, so a restore reads these very bytes
        // and does not look the name up again.
        return saved;
    } catch (const DosError& error) {
        throw failure("cannot write beside " + shown, error);
    }
}

std::optional<OpenRecord> read_rollback_record(const Directory& directory, const std::string& name,
                                               const std::string& shown) {
    File file;
    try {
        file = directory.open_own_for_reading(name);
    } catch (const DosError& error) {
        // Only a missing record means there is nothing to restore. Any other failure is thrown,
        // since a record that stands but cannot be read may belong to an archive half written.
        if (error.code() == DosErrorCode::file_not_found)
            return std::nullopt;
        throw unreadable(shown, error);
    }
    const RollbackRecord record = check_record(file, shown);
    return OpenRecord{std::move(file), record};
}

void restore_archive(const Directory& directory, const std::string& name, const File& saved,
                     const RollbackRecord& record, const std::string& shown) {
    // The record, read again: it must still be the one that was checked.
    if (check_record(saved, shown) != record)
        throw damaged(shown);
    try {
        File file = directory.open_for_writing(name);
        const FileIdentity archive = file.identity();
        // The name may have come to stand for another file since; the old tail must not be written
        // into that one.
        if (archive.device != record.device || archive.inode != record.inode)
            throw ArchiverError("the rollback record of " + shown + " is for another file; " +
                                shown + " may be incomplete");
        // Bytes before the offset are not in the record, so an archive that has lost some of them
        // cannot be made whole from it.
        if (static_cast<std::uint64_t>(file.length()) < record.offset)
            throw damaged(shown);
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk_size, record.length - record.offset)));
        for (std::uint64_t at = record.offset; at < record.length;) {
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, record.length - at));
            // The archive's byte at the offset is the record's byte 48, and the rest follow in
            // step.
            read_record_at(saved, buffer.data(), part, header_size + (at - record.offset), shown);
            file.write_all_at(buffer.data(), part, static_cast<std::int64_t>(at));
            at += part;
        }
        // Cuts off what the night added. With offset 100, length 150 and an archive grown to 400,
        // bytes 100 to 149 are written back and the rest goes. The record is left standing, so a
        // restore stopped midway can be run again from the start.
        file.truncate(static_cast<std::int64_t>(record.length));
        file.flush();
        file.close_checked();
    } catch (const DosError& error) {
        throw failure("cannot restore " + shown, error);
    }
}

SavedTail::SavedTail(const File& saved, const RollbackRecord& record, std::string shown)
    : file_(saved), record_(record), shown_(std::move(shown)) {}

// `offset` counts in the archive, not in the record: with a tail saved from 100, a read at 120
// starts at byte 68 of the record. A range that reaches outside the saved tail is refused, and the
// bounds are compared in an order that keeps the subtraction from wrapping.
void SavedTail::read(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset < record_.offset || offset > record_.length ||
        buffer.size() > record_.length - offset)
        throw ArchiverError("the tail of " + shown_ + " is damaged");
    read_record_at(file_, buffer.data(), buffer.size(), header_size + (offset - record_.offset),
                   shown_);
}

void remove_durably(const Directory& directory, const std::string& name, const std::string& shown) {
    doing("cannot remove a file beside " + shown, [&] {
        directory.remove_note(name);
        // Without this the removed name could come back after a power failure, and a record that
        // came back would undo a finished night.
        directory.flush();
    });
}

// The archive must not be written from `offset` on until this returns, as the tail is copied from
// it here. If it throws, there is no guard and the destructor restores nothing.
RollbackGuard::RollbackGuard(const ArchiveSite& site, const File& archive, std::uint64_t offset)
    : site_(site) {
    record_.device = site.identity().device;
    record_.inode = site.identity().inode;
    record_.offset = offset;
    record_.length = doing("cannot read " + site.shown(),
                           [&] { return static_cast<std::uint64_t>(archive.length()); });
    saved_ =
        write_rollback_record(site.directory(), site.record_name(), archive, record_, site.shown());
}

RollbackGuard::~RollbackGuard() {
    // Set by commit() and by restore_after(), so the archive is not put back a second time, nor
    // after a night that held.
    if (done_)
        return;
    try {
        restore_after(ArchiverError("the night was stopped"));
    } catch (...) {
        // The record stays, and the next run puts the archive back.
    }
}

void RollbackGuard::commit() {
    // Closed before its name goes, as Windows frees a name only then.
    saved_.close();
    remove_durably(site_.directory(), site_.record_name(), site_.shown());
    done_ = true;
}

// Gives back the error to throw: the night's own when the archive was restored, or both joined
// when restoring or removing the record failed too.
ArchiverError RollbackGuard::restore_after(const ArchiverError& error) {
    // Set before the attempt, so that the destructor does not try again after a failure here.
    done_ = true;
    try {
        restore_archive(site_.directory(), site_.name(), saved_, record_, site_.shown());
        saved_.close();
        // The record goes only after the archive was restored and flushed; until then it is the
        // one copy of the old tail.
        remove_durably(site_.directory(), site_.record_name(), site_.shown());
    } catch (const ArchiverError& second) {
        return ArchiverError(std::string(error.what()) + "; " + second.what() +
                             "; the next run restores it");
    }
    return error;
}

void RollbackGuard::restore_after_current() {
    try {
        // Throws the exception now being handled again to learn its type, so this must be called
        // from within a handler. An exception that is not an ArchiverError passes through
        // unchanged, and the restoring is then left to the destructor.
        throw;
    } catch (const ArchiverError& error) {
        throw restore_after(error);
    }
}

} // namespace vek
