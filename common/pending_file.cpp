#include "pending_file.h"

#include "dos_error.h"

#include <cassert>

namespace vek {

PendingFile::PendingFile(const Directory& directory, std::string passing, std::string name)
    : directory_(&directory), passing_(std::move(passing)), name_(std::move(name)) {
    assert(passing_ != name_);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : directory_(other.directory_), passing_(std::move(other.passing_)),
      name_(std::move(other.name_)), file_(std::move(other.file_)), done_(other.done_) {
    other.done_ = true;
}

PendingFile PendingFile::create(const Directory& directory, std::string passing, std::string name,
                                NewFileAccess access) {
    PendingFile pending(directory, std::move(passing), std::move(name));
    directory.remove_note(pending.passing_);
    pending.file_ = directory.create_new(pending.passing_, access);
    return pending;
}

PendingFile PendingFile::over(const Directory& directory, std::string passing, std::string name) {
    return PendingFile(directory, std::move(passing), std::move(name));
}

PendingFile::~PendingFile() {
    if (done_)
        return;
    file_.close();
    try {
        directory_->remove_note(passing_);
    } catch (const DosError&) {
        // Removed by the next run, before anything else.
    }
}

void PendingFile::put_in_place() {
    assert(!done_);
    if (file_.is_open())
        close();
    directory_->rename(passing_, name_);
    done_ = true;
}

void PendingFile::commit(Durability durability) {
    put_in_place();
    if (durability == Durability::lasting)
        directory_->flush();
}

} // namespace vek
