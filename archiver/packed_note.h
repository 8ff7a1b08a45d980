// The note of which files a -m run has put into the archive, and how much of
// each, kept until those files are deleted. A run stopped between storing a
// file and deleting it leaves the file behind, and more may be appended to it
// before the next run: the note lets that run store only what is new, instead
// of the whole file again behind what the archive already holds.
#pragma once

#include "file_system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vek {

struct PackedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t length = 0; // the file's first `length` bytes end its entry

    // The file as it stands, all of it stored.
    static PackedFile of(const FileIdentity& identity) {
        return PackedFile{identity.device, identity.inode,
                          static_cast<std::uint64_t>(identity.size)};
    }
    // Whether it names the file of `identity` (by device and inode alone).
    bool names(const FileIdentity& identity) const {
        return device == identity.device && inode == identity.inode;
    }
};

// The files the note `name` in `directory` names; none when there is no
// note (a link or another user's file under the name is none) or it is
// damaged: the archive is then read as it would be without one.
std::vector<PackedFile> read_packed_note(const Directory& directory, const std::string& name);

// Writes the note complete or not at all, flushed as `durability` says.
// Throws ArchiverError; `shown` names the archive in messages.
void write_packed_note(const Directory& directory, const std::string& name,
                       const std::vector<PackedFile>& files, const std::string& shown,
                       Durability durability = Durability::lasting);

// Writes the note `now` holds for a night, before the archive changes;
// unless kept, the note goes back to `before` when this is dropped, as a
// night that failed left the archive as it was. A night that flushes the
// note's directory itself before the archive changes (its rollback record
// beside it) writes it `lasting_once_the_directory_is_flushed`. Throws
// ArchiverError.
class NightNote {
  public:
    NightNote(const Directory& directory, std::string name, std::vector<PackedFile> before,
              const std::vector<PackedFile>& now, std::string shown,
              Durability durability = Durability::lasting);
    ~NightNote();
    NightNote(const NightNote&) = delete;
    NightNote& operator=(const NightNote&) = delete;

    // The night is stored: the note stays as written.
    void keep() { kept_ = true; }

  private:
    const Directory& directory_;
    std::string name_;
    std::vector<PackedFile> before_;
    std::string shown_;
    bool kept_ = false;
};

} // namespace vek
