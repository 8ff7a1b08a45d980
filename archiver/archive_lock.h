// pkzip's own lock on an archive: a second pkzip on the same archive waits
// until the first is done, then works on what the first left. The lock is
// taken on a hidden file beside the archive, not on its directory, which
// vek holds locked while pkzip runs as its child.
#pragma once

#include "file_system.h"

#include <string>

namespace vek {

class ArchiveLock {
  public:
    // Waits for the lock file `name` (".logs.zip.lock" beside logs.zip) in
    // `directory`, which must outlive the lock. Throws ArchiverError when
    // the lock file cannot be had, a link or anything but a regular file
    // under its name included; in a directory where no file can be made,
    // nothing can change either, and the run goes on without one. `shown`
    // names the archive in messages.
    ArchiveLock(const Directory& directory, const std::string& name, const std::string& shown);
    // Removes the lock file and lets the next run in.
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

  private:
    const Directory& directory_;
    std::string name_;
    File file_;
};

} // namespace vek
