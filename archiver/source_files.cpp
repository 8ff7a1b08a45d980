#include "source_files.h"

#include "archive_file.h"
#include "archiver_error.h"
#include "compression.h"
#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"
#include "error_lines.h"
#include "index_check.h"
#include "rollback.h"
#include "warning.h"
#include "zip_writer.h"

#include <algorithm>
#include <map>

namespace vek {
namespace {

// The hidden name a packed file has between its note and its deletion.
std::string stored_away_name(const std::string& name) {
    return "." + name + ".stored";
}

// The longest name one entry of a directory may have, in bytes.
constexpr std::size_t longest_entry_name = 255;

// The file whose stored-away name this is; nothing for any other name.
std::optional<std::string> stored_file_of(std::string_view name) {
    constexpr std::string_view suffix = ".stored";
    if (name.size() <= 1 + suffix.size() || name.front() != '.' || !name.ends_with(suffix))
        return std::nullopt;
    return std::string(name.substr(1, name.size() - 1 - suffix.size()));
}

// The note as it stands for the files that stay; none once none does.
// Throws ArchiverError.
void note_staying(const ArchiveSite& site, const std::vector<PackedFile>& staying) {
    if (staying.empty())
        remove_durably(site.directory(), site.note_name(), site.shown());
    else
        write_packed_note(site.directory(), site.note_name(), staying, site.shown());
}

// A file stored by a run that stopped while it deleted it waits under a
// hidden name of its own: its note goes first, then the file.
void finish_removals(std::shared_ptr<const Directory>& directory, const std::string& directory_path,
                     std::string_view pattern, const ArchiveSite& site,
                     std::vector<PackedFile>& noted) {
    try {
        if (!directory)
            directory =
                std::make_shared<const Directory>(Directory::open_on_safe_way(directory_path));
        for (const std::string& name : directory->list()) {
            std::optional<std::string> stored = stored_file_of(name);
            if (!stored || !wildcard_match(pattern, *stored))
                continue;
            EntryStatus left = directory->status(name);
            if (left.kind != EntryKind::regular)
                continue;
            const std::size_t before = noted.size();
            std::erase_if(noted,
                          [&](const PackedFile& packed) { return packed.names(left.identity); });
            if (noted.size() != before)
                note_staying(site, noted);
            directory->remove_file(name);
        }
    } catch (const DosError&) {
        // Found again by the next run.
    } catch (const ArchiverError&) {
    }
}

} // namespace

File SourceFile::open() const {
    File file;
    try {
        file = directory->open_for_reading(name);
        if (!file.identity().same_file(identity))
            throw ArchiverError(path + " was replaced while it was packed");
    } catch (const DosError& error) {
        throw failure("cannot open " + path, error);
    }
    return file;
}

bool SourceFile::still_holds(const StoredPart& part) const {
    File handle = open();
    try {
        return proves_stored(handle, handle.identity(), part);
    } catch (const DosError& error) {
        throw failure("cannot read " + name, error);
    }
}

namespace {

// The error of a file that cannot be opened, with its path.
ArchiverError cannot_open(const std::string& path, const DosError& error) {
    return failure("cannot open " + printable_name(path), error);
}

// The status of the regular file `name` of `directory` as the directory
// holds it: its identity, as the deletion will compare it, and of the very
// file opened, and its permissions.
// Nothing when it is gone, or another took its name in between: a link or
// anything but a regular file is no file to pack, even when it was planted
// after the directory was read.
std::optional<EntryStatus> status_of(const Directory& directory, const std::string& name,
                                     const std::string& path) {
    try {
        File opened = directory.open_for_reading(name);
        EntryStatus status = directory.status(name);
        if (!status.identity.same_file(opened.identity()))
            return std::nullopt;
        return status;
    } catch (const DosError& error) {
        if (error.code() == DosErrorCode::file_not_found)
            return std::nullopt;
        throw cannot_open(path, error);
    }
}

// The files found so far, each once, and the names they will be stored
// under, which must differ in more than case.
class Finding {
  public:
    Finding(const ArchiveSite& site, bool moving) : site_(site), moving_(moving) {}

    void add(const std::shared_ptr<const Directory>& directory, const std::string& directory_path,
             const std::string& name) {
        const std::string path = directory_path + name;
        // A name that no entry may have would make the archive one that
        // every later night refuses.
        if (entry_name_fault(name) != EntryNameFault::none) {
            warn("Skipped " + printable_name(name) + ": no entry of an archive may have its name");
            return;
        }
        // Moved, a file is deleted under a hidden name of its own, which a
        // name at the file system's limit leaves no room for: it would be
        // stored every night and never deleted.
        if (moving_ && stored_away_name(name).size() > longest_entry_name) {
            warn("Skipped " + printable_name(name) +
                 ": its name is too long for the hidden name it is deleted under");
            return;
        }
        const std::optional<EntryStatus> status = status_of(*directory, name, path);
        if (!status)
            return;
        // Its bytes are not ours to put in our history, nor is it ours to
        // delete.
        if (status->theirs) {
            warn("Skipped " + printable_name(name) +
                 ": it belongs to another user, in a folder others may write");
            return;
        }
        const FileIdentity* identity = &status->identity;
        if ((site_.archive_exists() && identity->same_file(site_.identity())) || seen(*identity))
            return;
        auto [place, added] = names_.emplace(folded(name), path);
        if (!added)
            throw ArchiverError(printable_name(place->second) + " and " + printable_name(path) +
                                " would be stored under one name");
        const std::int64_t ns = identity->modified_ns;
        const auto seconds = static_cast<std::time_t>(ns / 1000000000 - (ns % 1000000000 < 0));
        files_.push_back(std::make_unique<SourceFile>(SourceFile{
            directory, path, name, *identity, dos_date_time(seconds), status->permissions}));
    }

    SourceFiles take() { return std::move(files_); }

  private:
    bool seen(const FileIdentity& identity) const {
        return std::any_of(files_.begin(), files_.end(),
                           [&](const auto& file) { return file->identity.same_file(identity); });
    }

    const ArchiveSite& site_;
    const bool moving_; // the files found are deleted once stored
    SourceFiles files_;
    std::map<std::string, std::string> names_; // folded name, path
};

} // namespace

SourceFiles find_source_files(const std::vector<std::string>& patterns, const ArchiveSite& site,
                              std::vector<PackedFile>& noted, bool moving) {
    Finding finding(site, moving);
    std::map<std::string, std::shared_ptr<const Directory>> directories;
    for (const std::string& pattern : patterns) {
        const MatchingFiles matching = files_matching(pattern);
        std::shared_ptr<const Directory>& directory = directories[matching.directory];
        finish_removals(directory, matching.directory, file_name_part(pattern), site, noted);
        for (const std::string& name : matching.names) {
            try {
                if (!directory)
                    directory = std::make_shared<const Directory>(
                        Directory::open_on_safe_way(matching.directory));
            } catch (const DosError& error) {
                if (error.code() == DosErrorCode::file_not_found)
                    continue;
                throw cannot_open(matching.directory + name, error);
            }
            finding.add(directory, matching.directory, name);
        }
    }
    SourceFiles files = finding.take();
    if (files.empty()) {
        std::string listed;
        for (const std::string& pattern : patterns)
            listed += (listed.empty() ? "" : " ") + pattern;
        throw NothingToPack("no file matches " + printable_name(listed));
    }
    return files;
}

namespace {

// What stands under a file's name now; nothing where it cannot be seen.
EntryStatus standing(const SourceFile& file) {
    try {
        return file.directory->status(file.name);
    } catch (const DosError&) {
        return EntryStatus{};
    }
}

// The files stored, parted into those that go and those that stay.
struct Deletion {
    std::vector<const SourceFile*> going;
    std::vector<PackedFile> staying;
    int status = 0;

    void refuse(const SourceFile& file, const std::string& why) {
        write_error_lines(Gravity::error,
                          "pkzip: cannot delete " + printable_name(file.path) + ": " + why);
        status = 1;
    }
};

// A file goes when it is still the very file that was read, as it was; a
// read-only one stays with an error, one that changed with a line.
Deletion parted(const SourceFiles& files) {
    Deletion deletion;
    for (const auto& source : files) {
        const SourceFile& file = *source;
        const EntryStatus now = standing(file);
        const bool same = now.kind == EntryKind::regular && now.identity == file.identity;
        if (same && now.read_only) {
            deletion.refuse(file, dos_error_message(DosErrorCode::path_file_access_error));
            deletion.staying.push_back(PackedFile::of(file.identity));
        } else if (same) {
            deletion.going.push_back(&file);
        } else {
            warn("Kept " + printable_name(file.name) + ": it changed while it was packed");
            deletion.staying.push_back(PackedFile::of(file.identity));
        }
    }
    return deletion;
}

} // namespace

// Without a note that tells what stays, nothing goes: a kept file is known
// by its entry's record, a deleted one would not be. Each file first goes
// under a hidden name of its own, which keeps its inode from any other file
// until the note no longer names it; a run stopped in between finishes the
// removal. The note then names only what stays: a file deleted under a note
// could lend it to another that takes its inode.
int delete_source_files(const SourceFiles& files, const ArchiveSite& site) {
    Deletion deletion = parted(files);
    std::vector<const SourceFile*> away;
    for (const SourceFile* file : deletion.going) {
        try {
            file->directory->rename_to_free_name(file->name, stored_away_name(file->name));
            away.push_back(file);
        } catch (const DosError& error) {
            deletion.refuse(*file, error.what());
            deletion.staying.push_back(PackedFile::of(file->identity));
        }
    }
    note_staying(site, deletion.staying);
    for (const SourceFile* file : away) {
        try {
            file->directory->remove_file(stored_away_name(file->name));
        } catch (const DosError& error) {
            deletion.refuse(*file, error.what());
        }
    }
    return deletion.status;
}

} // namespace vek
