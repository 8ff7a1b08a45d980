#include "archive_site.h"

#include "archiver_error.h"
#include "dos_error.h"
#include "dos_name.h"

namespace vek {
namespace {

Directory directory_of(const std::string& host, const std::string& shown) {
    try {
        return Directory::open_on_safe_way(std::string(directory_part(host)));
    } catch (const UnsafeWayError& error) {
        throw failure("cannot open " + shown, error);
    } catch (const DosError&) {
        // Whatever stops the way, the archive's directory is not found.
        throw failure("cannot open " + shown, DosError(DosErrorCode::path_not_found));
    }
}

std::string host_of(const std::string& archive, const std::string& shown) {
    std::optional<std::string> host = host_path(archive);
    if (!host || host->empty() || file_name_part(*host).empty())
        throw ArchiverError("cannot open " + shown + ": Path not found");
    return *host;
}

} // namespace

ArchiveSite::ArchiveSite(const std::string& archive) : shown_(printable_name(archive)) {
    const std::string host = host_of(archive, shown_);
    directory_ = directory_of(host, shown_);
    name_ = std::string(file_name_part(host));
    record_name_ = "." + name_ + ".rollback";
    new_name_ = "." + name_ + ".new";
    note_name_ = "." + name_ + ".packed";
    checked_name_ = "." + name_ + ".checked";
    // Everything from here on sees the archive as no other pkzip is changing it.
    lock_.emplace(directory_, name_, "." + name_ + ".lock", shown_);
    // Only files of our own stand under these names; a link or anything else
    // there was planted, and the run stops before it reads or writes it.
    for (const std::string& name : {record_name_, new_name_, note_name_, checked_name_}) {
        const EntryKind kind =
            doing("cannot write beside " + shown_, [&] { return directory_.status(name).kind; });
        if (kind != EntryKind::missing && kind != EntryKind::regular)
            throw ArchiverError("cannot write beside " + shown_ + ": " + name +
                                " is a link or not a file");
    }
    look();
}

void ArchiveSite::look() {
    const EntryStatus status =
        doing("cannot open " + shown_, [&] { return directory_.status(name_); });
    if (status.kind == EntryKind::link || status.kind == EntryKind::other)
        throw ArchiverError(shown_ + " is a link or not a file; it is left as it is");
    if (status.kind == EntryKind::directory)
        throw ArchiverError(shown_ + " is not a zip archive");
    // Read, added to or rewritten (a rewrite keeps its owner), it would
    // hand our history to whoever planted it.
    if (status.theirs)
        throw ArchiverError(shown_ +
                            " belongs to another user, in a folder others may write; it is left "
                            "as it is");
    exists_ = status.kind != EntryKind::missing;
    identity_ = status.identity;
}

// A file opened under the archive's name that is not the one looked at:
// another took the name since.
void ArchiveSite::hold_to_look(const FileIdentity& opened) const {
    if (!opened.same_file(identity_))
        throw_dos_error(DosErrorCode::path_file_access_error);
}

ArchiveFile ArchiveSite::open(ArchiveFile::Mode mode) const {
    const char* what = mode == ArchiveFile::Mode::read ? "cannot read " : "cannot write ";
    return doing(what + shown_, [&] {
        ArchiveFile file(directory_, name_, mode);
        hold_to_look(file.identity());
        return file;
    });
}

File ArchiveSite::open_to_read() const {
    return doing("cannot open " + shown_, [&] {
        File file = directory_.open_for_reading(name_);
        hold_to_look(file.identity());
        return file;
    });
}

} // namespace vek
