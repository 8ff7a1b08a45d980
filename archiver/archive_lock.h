// pkzip's own lock on an archive: a second pkzip on the same archive waits
// until the first is done, then works on what the first left. The lock is
// taken on a hidden file beside the archive, not on its directory, which
// vek holds locked while pkzip runs as its child.
#pragma once

#include <string>

namespace vek {

class ArchiveLock {
  public:
    // Waits for the lock file `path` (".logs.zip.lock" beside logs.zip).
    // Throws ArchiverError when the lock file cannot be had; in a directory
    // where no file can be made, nothing can change either, and the run goes
    // on without one. `shown` names the archive in messages.
    ArchiveLock(const std::string& path, const std::string& shown);
    // Removes the lock file and lets the next run in.
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

  private:
    std::string path_;
    int fd_ = -1;
};

} // namespace vek
