/*
 * Creates a new archive file beside the old one, flushes it and renames it into place, or deletes
 * it on destruction if that never happened. The flush may run on another thread while the caller
 * reads the file back; its error is kept in the future until commit() collects it.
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
    });
}

ReplacementArchive::~ReplacementArchive() {
    // The flushing thread uses file_, so it must end before the file is closed; wait() does not
    // throw its error.
    if (flushed_.valid())
        flushed_.wait();
    if (committed_)
        return;
    file_.reset();
    try {
        site_.directory().remove_note(site_.new_name());
    } catch (const DosError&) {
        // Removed by the next run, before anything else.
    }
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
    finish_flush();
    const std::string& shown = site_.shown();
    doing("cannot write " + shown, [&] { file_->file().close_checked(); });
    doing("cannot replace " + shown,
          [&] { site_.directory().rename(site_.new_name(), site_.name()); });
    // Set right after the rename: if the directory flush fails, the destructor must not treat the
    // new archive as dropped.
    committed_ = true;
    doing("cannot write " + shown, [&] { site_.directory().flush(); });
}

} // namespace vek
