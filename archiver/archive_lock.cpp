/*
 * Keeps two runs off one archive by holding a lock from construction to destruction. The
 * constructor tries the private lock first and falls back to lock_beside only when there is no
 * private one. That fallback makes or opens a file beside the archive and tries to take it,
 * starting over when the file vanishes meanwhile. If the directory takes no file, construction
 * still succeeds with no lock held.
 */
#include "archive_lock.h"

#include "archiver_error.h"
#include "dos_error.h"

namespace vek {

namespace {

// The time is written out here, not taken from lock_wait_limit, so a change of that limit needs a
// change here too.
ArchiverError held_elsewhere(const std::string& shown) {
    return ArchiverError("another run has held " + shown + " for two minutes; it is left as it is");
}

} // namespace

ArchiveLock::ArchiveLock(const Directory& directory, const std::string& archive,
                         const std::string& name, const std::string& shown)
    : directory_(directory), name_(name) {
    try {
        private_.emplace(RunLock::over(directory, purpose_of("pkzip", archive)));
    } catch (const DosError& error) {
        throw failure("cannot lock " + shown, error);
    }
    if (private_->state() == RunLock::State::busy)
        throw held_elsewhere(shown);
    if (private_->state() == RunLock::State::no_private) {
        private_.reset();
        lock_beside(shown);
    }
}

namespace {

enum class Found { file, none, gone };

// The lock file under `name`, made or found: none where the directory takes
// no new file (a read-only file system, where nothing can change either),
// gone where the run before removed it meanwhile.
Found lock_file(const Directory& directory, const std::string& name, const std::string& shown,
                File& file) {
    auto refused = [&] {
        return ArchiverError("cannot write beside " + shown + ": " + name +
                             " is a link or not a file");
    };
    try {
        // A DosError from the status or the opening inside the inner handler, or rethrown there,
        // lands in the outer catch.
        try {
            file = directory.create_new(name, NewFileAccess::owner_only);
        } catch (const DosError& error) {
            if (error.code() == DosErrorCode::permission_denied)
                return Found::none;
            if (error.code() != DosErrorCode::path_file_access_error)
                throw;
            EntryStatus there = directory.status(name);
            if (there.kind == EntryKind::missing)
                return Found::none;
            if (there.kind != EntryKind::regular)
                throw refused();
            // Only locked, never written: whoever made it.
            file = directory.open_for_reading(name);
        }
    } catch (const DosError& error) {
        // The file stood there at the status call but was removed before the opening, so the
        // caller starts again by creating it.
        if (error.code() == DosErrorCode::file_not_found)
            return Found::gone;
        if (error.code() == DosErrorCode::path_file_access_error)
            throw refused();
        throw failure("cannot write beside " + shown, error);
    }
    return Found::file;
}

} // namespace

void ArchiveLock::lock_beside(const std::string& shown) {
    for (;;) {
        File file;
        const Found found = lock_file(directory_, name_, shown, file);
        if (found == Found::none)
            return;
        if (found == Found::gone)
            continue;
        const Taking taken = doing("cannot write beside " + shown, [&] {
            return take_lock_file(directory_, name_, file, lock_wait_limit);
        });
        if (taken == Taking::busy)
            throw held_elsewhere(shown);
        if (taken == Taking::held) {
            // Stored only once held; otherwise file_ stays default-constructed, and the destructor
            // passes it on like that.
            file_ = std::move(file);
            return;
        }
    }
}

ArchiveLock::~ArchiveLock() {
    // Runs before the members are destroyed, so file_ is not yet closed here.
    let_go_of_lock_file(directory_, name_, file_);
}

} // namespace vek
