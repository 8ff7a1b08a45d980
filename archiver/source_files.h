// The files a night packs: found by its patterns, each in the directory it
// was found in and opened relative to it, never through a link; and once
// they are stored, deleted, with the packed note naming only what stays.
#pragma once

#include "archive_site.h"
#include "packed_note.h"
#include "stored_part.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vek {

// A file the patterns matched. It is opened only while it is read, so that
// a history of any number of files stays within the open-file limit.
struct SourceFile {
    std::shared_ptr<const Directory> directory;
    std::string path; // host path, for messages
    std::string name; // its name in the directory, and the entry's
    FileIdentity identity;
    std::uint32_t dos_date = 0;
    // Its permission bits, which its entry records, where the system keeps them.
    std::optional<std::uint32_t> permissions;

    // The file again, refused when another file has taken its name. Throws
    // ArchiverError.
    File open() const;
    // Whether it is proved the very file that `part` names, still beginning
    // with the bytes `part` covers (stored_part.h). Throws ArchiverError.
    bool still_holds(const StoredPart& part) const;
};
using SourceFiles = std::vector<std::unique_ptr<SourceFile>>;

// The regular files that `patterns` match, each once, in the patterns'
// order; never the site's archive, never a link, never one under a name no
// entry may have, and, where they are to be `moving`, never one whose
// hidden name while it is deleted would be too long (each skipped with a
// line). Removals that a stopped run left
// are finished first, and what `noted` says of them is dropped. Throws
// ArchiverError when none matches, two would be stored under one name, or
// a file cannot be opened.
SourceFiles find_source_files(const std::vector<std::string>& patterns, const ArchiveSite& site,
                              std::vector<PackedFile>& noted, bool moving);

// Deletes the files stored, but those that changed since they were read,
// which stay with a line, and the read-only ones, which stay with an
// error. Gives the exit status: 1 when a file could not be deleted.
int delete_source_files(const SourceFiles& files, const ArchiveSite& site);

} // namespace vek
