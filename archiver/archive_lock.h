// pkzip's own lock on an archive: a second pkzip on the same archive waits
// until the first is done, then works on what the first left, or gives up
// after lock_wait_limit. Run as root, the lock is a file of the private lock
// directory, where no other user can hold or plant one; otherwise a hidden
// file beside the archive. Never the directory itself, which vek holds
// locked while pkzip runs as its child.
#pragma once

#include "file_system.h"
#include "run_lock.h"

#include <optional>
#include <string>

namespace vek {

class ArchiveLock {
  public:
    // Waits for the lock of the archive `archive` in `directory`, which
    // must outlive the lock; beside it, the lock file is `name`
    // (".logs.zip.lock" beside logs.zip). Throws ArchiverError when the
    // lock cannot be had in time or its file cannot be made, a link or
    // anything but a regular file under its name included; in a directory
    // where no file can be made, nothing can change either, and the run
    // goes on without one. `shown` names the archive in messages.
    ArchiveLock(const Directory& directory, const std::string& archive, const std::string& name,
                const std::string& shown);
    // Removes the lock file and lets the next run in.
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

  private:
    void lock_beside(const std::string& shown);

    const Directory& directory_;
    std::string name_;
    std::optional<RunLock> private_;
    File file_;
};

} // namespace vek
