/*
 * Builds the new archive under a second name beside the old one, gives it the old one's
 * permissions and owner, and renames it over the old one in commit(). The flush may run on a
 * thread of its own, and a failure there comes out when commit() collects it.
 */
#include "replacement_archive.h"

#include "archiver_error.h"
#include "dos_error.h"

#include <system_error>

namespace vek {

ReplacementArchive::ReplacementArchive(const ArchiveSite& site) : site_(site) {
    // A rewrite by root leaves the mailer's archive the mailer's.
    std::optional<ArchiveFile> was;
    if (site.archive_exists())
        was.emplace(site.open(ArchiveFile::Mode::read));
    doing("cannot create " + site.shown(), [&] {
        file_.emplace(site.directory(), site.new_name(), ArchiveFile::Mode::create);
        if (was) {
            file_->take_permissions_of(*was);
            file_->file().take_owner_of(was->file());
        }
        pending_.emplace(PendingFile::over(site.directory(), site.new_name(), site.name()));
    });
}

ReplacementArchive::~ReplacementArchive() {
    // The flush uses file_, so it must have ended before the file is closed. wait() leaves its
    // error unthrown, as a destructor must.
    if (flushed_.valid())
        flushed_.wait();
    // Closed before the pending file, uncommitted, removes it.
    file_.reset();
}

void ReplacementArchive::flush() {
    doing("cannot write " + site_.shown(), [&] { file_->file().flush(); });
}

void ReplacementArchive::start_flush() {
    try {
        flushed_ = std::async(std::launch::async, [this] { flush(); });
    } catch (const std::system_error&) {
        flush(); // no thread to spare
    }
}

void ReplacementArchive::finish_flush() {
    if (flushed_.valid())
        flushed_.get();
}

void ReplacementArchive::commit() {
    // The content is flushed and the file closed before the rename, and the directory is flushed
    // last so that the rename itself lasts.
    finish_flush();
    const std::string& shown = site_.shown();
    doing("cannot write " + shown, [&] { file_->file().close_checked(); });
    doing("cannot replace " + shown, [&] { pending_->put_in_place(); });
    doing("cannot write " + shown, [&] { site_.directory().flush(); });
}

} // namespace vek
