// Where the archive lives: its directory, opened once on a safe way, with
// the archive and every file of ours beside it as names in it, never
// followed through a link; the archive's name as the user gave it, for
// every message; and pkzip's lock on it, held while the site lives.
#pragma once

#include "archive_file.h"
#include "archive_lock.h"
#include "file_system.h"

#include <optional>
#include <string>

namespace vek {

class ArchiveSite {
  public:
    // The archive at `archive`, a path as the user gave it, locked. Throws
    // ArchiverError when its directory cannot be had or reached safely, the
    // lock cannot be had, or one of our names beside it holds a link or
    // anything but a file, or the archive's name does.
    explicit ArchiveSite(const std::string& archive);
    ArchiveSite(const ArchiveSite&) = delete;
    ArchiveSite& operator=(const ArchiveSite&) = delete;

    const std::string& shown() const { return shown_; }
    const Directory& directory() const { return directory_; }
    const std::string& name() const { return name_; }
    // Our hidden files beside it: no pattern ever matches them.
    const std::string& record_name() const { return record_name_; }   // the rollback record
    const std::string& new_name() const { return new_name_; }         // a rewrite's new archive
    const std::string& note_name() const { return note_name_; }       // the packed note
    const std::string& checked_name() const { return checked_name_; } // what a night proved

    // Looks again at what stands under the archive's name: nothing, or a
    // file, whose identity open() then holds it to. A link or anything else
    // is refused, whatever it points to. Throws ArchiverError.
    void look();
    bool archive_exists() const { return exists_; }
    const FileIdentity& identity() const { return identity_; }

    // The archive looked at, opened as `mode`; refused when another file
    // has taken its name since. Throws ArchiverError: "cannot read" or
    // "cannot write", with the reason.
    ArchiveFile open(ArchiveFile::Mode mode) const;
    // The archive looked at, to be read; refused as open() refuses. Throws
    // ArchiverError: "cannot open", with the reason.
    File open_to_read() const;

  private:
    void hold_to_look(const FileIdentity& opened) const;

    std::string shown_;
    Directory directory_;
    std::string name_;
    std::string record_name_;
    std::string new_name_;
    std::string note_name_;
    std::string checked_name_;
    std::optional<ArchiveLock> lock_;
    bool exists_ = false;
    FileIdentity identity_;
};

} // namespace vek
