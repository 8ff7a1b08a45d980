#include "archiver.h"

#include "archive_file.h"
#include "archiver_error.h"
#include "compression.h"
#include "deflate_queue.h"
#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"
#include "night_plan.h"
#include "packed_note.h"
#include "rollback.h"
#include "zip_reader.h"
#include "zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {
namespace {

ArchiverCrashHook crash_hook = nullptr;

void reached(const char* point) {
    if (crash_hook)
        crash_hook(point);
}

constexpr const char* usage = "usage: pkzip [-ex] [-m] ARCHIVE PATTERN...";

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                        st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Opens a file to be packed for reading and says what it is. A FIFO named
// like a history file must not hang the run, hence O_NONBLOCK.
FileHandle open_source(const std::string& path, struct stat& st) {
    FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!handle.is_open() || fstat(handle.get(), &st) != 0)
        throw ArchiverError("cannot open " + path + ": " + errno_text(errno));
    return handle;
}

// A file the patterns matched. It is opened only while it is read, so that
// a history of any number of files stays within the open-file limit.
struct SourceFile {
    std::string path; // host path
    std::string name; // the entry's name
    FileIdentity identity;
    std::uint32_t dos_date = 0;

    // The file again, refused when another file has taken its name.
    FileHandle open() const {
        struct stat st;
        FileHandle handle = open_source(path, st);
        if (!S_ISREG(st.st_mode) || st.st_dev != identity.device || st.st_ino != identity.inode)
            throw ArchiverError(path + " was replaced while it was packed");
        return handle;
    }
};

// What an entry holds: an old entry's content (inflated) followed by a
// file's, read in order.
class Content : public ContentSource {
  public:
    Content(const SourceFile& file, std::optional<std::size_t> old_entry, std::uint64_t old_size,
            std::uint64_t file_from, std::string archive_path, std::string shown)
        : file_(file), old_entry_(old_entry), old_size_(old_size), file_from_(file_from),
          archive_path_(std::move(archive_path)), shown_(std::move(shown)) {}

    std::uint64_t size() const override {
        return (old_entry_ ? old_size_ : 0) + static_cast<std::uint64_t>(file_.identity.size) -
               file_from_;
    }

    void read_exactly(std::span<std::uint8_t> buffer) override {
        if (old_entry_ && done_ < old_size_) {
            if (!reader_) {
                reader_ = std::make_unique<ZipReader>(archive_path_, shown_);
                reader_->open_entry(*old_entry_, false);
            }
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), old_size_ - done_));
            reader_->read_exactly(buffer.subspan(0, part));
            done_ += part;
            buffer = buffer.subspan(part);
            if (done_ == old_size_) {
                std::uint8_t extra;
                if (reader_->read(std::span(&extra, 1)) != 0)
                    reader_->fail_damaged(*old_entry_);
                reader_->close_entry();
                reader_.reset();
            }
        }
        if (buffer.empty())
            return;
        std::uint64_t file_offset = done_ - (old_entry_ ? old_size_ : 0) + file_from_;
        if (!handle_.is_open())
            handle_ = file_.open();
        read_exactly_at(handle_.get(), buffer.data(), buffer.size(), file_offset, file_.name);
        done_ += buffer.size();
        if (done_ == size())
            handle_.close();
    }

  private:
    const SourceFile& file_;
    std::optional<std::size_t> old_entry_;
    std::uint64_t old_size_;
    std::uint64_t file_from_;
    std::string archive_path_;
    std::string shown_;
    std::unique_ptr<ZipReader> reader_;
    FileHandle handle_;
    std::uint64_t done_ = 0;
};

// One entry of the archive being written: an old entry copied as it is
// stored, or a content deflated anew.
struct Item {
    std::optional<std::size_t> copy_of; // index in the old archive
    std::string name;
    std::uint32_t dos_date = 0;
    std::unique_ptr<Content> content;
    // Known once written (or, for a copy, from the old index).
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool check = false; // read back whole before anything is deleted
};

struct Expected {
    std::string name;
    std::uint64_t size;
    std::uint32_t crc;
    bool check;
};

// The old archive's entries and the night's files, as the plan reads them.
class ArchivePlanSources : public PlanSources {
  public:
    ArchivePlanSources(ZipReader& old, const std::vector<std::unique_ptr<SourceFile>>& files)
        : old_(old), files_(files) {}

    void open_entry(std::size_t entry) override { old_.open_entry(entry, false); }
    std::size_t read_entry(std::span<std::uint8_t> buffer) override { return old_.read(buffer); }
    void close_entry() override {
        old_.close_entry();
        handle_.close();
    }
    void entry_damaged(std::size_t entry) override { old_.fail_damaged(entry); }
    void read_file(std::size_t file, std::uint64_t offset,
                   std::span<std::uint8_t> buffer) override {
        if (!handle_.is_open() || open_file_ != file) {
            handle_ = files_[file]->open();
            open_file_ = file;
        }
        read_exactly_at(handle_.get(), buffer.data(), buffer.size(), offset, files_[file]->name);
    }

  private:
    ZipReader& old_;
    const std::vector<std::unique_ptr<SourceFile>>& files_;
    FileHandle handle_;
    std::size_t open_file_ = 0;
};

// A rewrite replaces the archive, so every entry it copies must read back
// whole first: a damaged one is refused, not copied over the only good bytes.
void read_back_whole(ZipReader& old, std::size_t entry) {
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t total = 0;
    old.open_entry(entry, false);
    while (std::size_t got = old.read(buffer))
        total += got;
    old.close_entry();
    if (total != old.entries()[entry].size)
        old.fail_damaged(entry);
}

// Which of the archive's entries is not as expected ("entry count" when
// their number is not): its index, and every entry to check inflated whole
// against its CRC and size. Nothing when all are. Throws ArchiverError when
// the archive does not read.
std::optional<std::string> first_mismatch(const std::string& path, const std::string& shown,
                                          const std::vector<Expected>& expected) {
    ZipReader reader(path, shown);
    if (reader.entries().size() != expected.size())
        return "entry count";
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const EntryInfo& entry = reader.entries()[i];
        const Expected& want = expected[i];
        if (entry.name != want.name || entry.size != want.size || entry.crc != want.crc)
            return want.name;
        if (!want.check)
            continue;
        reader.open_entry(i, false);
        std::uint64_t total = 0;
        std::uint32_t crc = 0;
        while (std::size_t got = reader.read(buffer)) {
            crc = crc32_of(std::span(buffer.data(), got), crc);
            total += got;
        }
        reader.close_entry();
        if (total != want.size || crc != want.crc)
            return want.name;
    }
    return std::nullopt;
}

class Archiver {
  public:
    explicit Archiver(ArchiverOptions options) : options_(std::move(options)) {}
    int run();

  private:
    void locate_archive();
    void recover();
    void find_files();
    void plan(ZipReader* old);
    void note_packed();
    void take_back_note();
    void start_deflating();
    void write_in_place();
    void write_anew(ZipReader* old);
    void write_items(ZipWriter& writer, ZipReader* old);
    void note_written();
    void verify(const std::string& path, const std::vector<Expected>& expected);
    int delete_sources(bool& kept);

    ArchiverOptions options_;
    std::string shown_;        // the archive's name as given
    std::string archive_path_; // host path
    std::string record_path_;
    std::string new_path_;
    std::string note_path_;
    std::vector<PackedFile> noted_; // what an earlier -m run stored and did not delete
    bool wrote_note_ = false;
    bool archive_exists_ = false;
    struct stat archive_stat_ {};
    std::vector<std::unique_ptr<SourceFile>> files_;
    std::vector<Planned> planned_; // one for each file, in order
    std::vector<Item> items_;
    std::vector<Expected> expected_;
    int level_ = 6;
    std::optional<DeflateQueue> queue_;
};

void Archiver::locate_archive() {
    shown_ = options_.archive;
    std::optional<std::string> host = host_path(options_.archive);
    if (!host || host->empty() || file_name_part(*host).empty())
        throw ArchiverError("cannot open " + shown_ + ": Path not found");
    archive_path_ = *host;
    std::string directory(directory_part(archive_path_));
    struct stat st;
    if (stat(directory.empty() ? "." : directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw ArchiverError("cannot open " + shown_ + ": Path not found");
    // Hidden names: no pattern ever matches them.
    std::string name(file_name_part(archive_path_));
    record_path_ = directory + "." + name + ".rollback";
    new_path_ = directory + "." + name + ".new";
    note_path_ = directory + "." + name + ".packed";
    if (stat(archive_path_.c_str(), &archive_stat_) == 0) {
        if (!S_ISREG(archive_stat_.st_mode))
            throw ArchiverError(shown_ + " is not a zip archive");
        archive_exists_ = true;
    } else if (errno != ENOENT) {
        throw ArchiverError("cannot open " + shown_ + ": " + errno_text(errno));
    }
}

// A run that stopped half-way leaves the archive to be put back first.
void Archiver::recover() {
    if (std::optional<RollbackRecord> record = read_rollback_record(record_path_, shown_)) {
        if (archive_exists_) {
            restore_archive(archive_path_, *record, shown_);
            std::printf("Restored %s as it was before an interrupted run\n", shown_.c_str());
        }
        remove_durably(record_path_, shown_);
        stat(archive_path_.c_str(), &archive_stat_);
    }
    struct stat st;
    if (lstat(new_path_.c_str(), &st) == 0)
        remove_durably(new_path_, shown_);
    std::string passing_note = note_path_ + "-new";
    if (lstat(passing_note.c_str(), &st) == 0)
        remove_durably(passing_note, shown_);
    noted_ = read_packed_note(note_path_);
}

void Archiver::find_files() {
    std::map<std::string, std::string> names; // folded name, path
    for (const std::string& pattern : options_.patterns) {
        for (const std::string& path : matching_files(pattern)) {
            auto file = std::make_unique<SourceFile>();
            struct stat st;
            FileHandle handle = open_source(path, st);
            if (!S_ISREG(st.st_mode))
                continue;
            if (archive_exists_ && st.st_dev == archive_stat_.st_dev &&
                st.st_ino == archive_stat_.st_ino)
                continue;
            bool seen = std::any_of(files_.begin(), files_.end(), [&](const auto& other) {
                return other->identity.device == st.st_dev && other->identity.inode == st.st_ino;
            });
            if (seen)
                continue;
            file->path = path;
            file->name = std::string(file_name_part(path));
            file->identity = identity_of(st);
            file->dos_date = dos_date_time(st.st_mtim.tv_sec);
            std::string folded = file->name;
            std::transform(folded.begin(), folded.end(), folded.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            auto [place, added] = names.emplace(folded, path);
            if (!added)
                throw ArchiverError(place->second + " and " + path +
                                    " would be stored under one name");
            files_.push_back(std::move(file));
        }
    }
    if (files_.empty()) {
        std::string patterns;
        for (const std::string& pattern : options_.patterns)
            patterns += (patterns.empty() ? "" : " ") + pattern;
        throw ArchiverError("no file matches " + patterns);
    }
}

// Before the archive changes: what it will hold of each file, and what an
// earlier note says of the files still here, in case this run stops too.
// Without a note (a read-only directory, a full disk) the run goes on as
// it would have without one.
void Archiver::note_packed() {
    std::vector<PackedFile> files;
    for (const auto& file : files_) {
        const FileIdentity& identity = file->identity;
        for (const PackedFile& packed : noted_) {
            if (packed.device == identity.device && packed.inode == identity.inode)
                files.push_back(packed);
        }
        files.push_back(
            PackedFile{identity.device, identity.inode, static_cast<std::uint64_t>(identity.size)});
    }
    try {
        write_packed_note(note_path_, files, shown_);
        wrote_note_ = true;
    } catch (const ArchiverError&) {
    }
}

// A run that failed left the archive as it was, so the note goes back to
// what it said before.
void Archiver::take_back_note() {
    if (!wrote_note_)
        return;
    try {
        if (noted_.empty())
            remove_durably(note_path_, shown_);
        else
            write_packed_note(note_path_, noted_, shown_);
    } catch (const ArchiverError&) {
    }
}

void Archiver::plan(ZipReader* old) {
    std::vector<NightFile> files;
    for (const auto& file : files_)
        files.push_back(NightFile{file->name, file->identity.device, file->identity.inode,
                                  static_cast<std::uint64_t>(file->identity.size)});
    if (!old) {
        planned_.assign(files.size(), Planned{});
        return;
    }
    ArchivePlanSources sources(*old, files_);
    planned_ = plan_night(old->entries(), files, noted_, sources, shown_);
}

// The first pieces start deflating as soon as the night's files are known,
// while the archive's index is read and the rollback record is written.
void Archiver::start_deflating() {
    std::vector<ContentSource*> contents;
    for (Item& item : items_)
        contents.push_back(item.copy_of ? nullptr : item.content.get());
    queue_.emplace(std::move(contents), level_);
}

void Archiver::write_items(ZipWriter& writer, ZipReader* old) {
    bool first_entry_written = false;
    auto entry_done = [&] {
        if (!first_entry_written) {
            first_entry_written = true;
            reached("entry-written");
        }
    };
    while (std::optional<DeflateQueue::Piece> piece = queue_->next()) {
        Item& item = items_[piece->item];
        if (item.copy_of) {
            writer.copy_entry(*old, *item.copy_of);
            entry_done();
            continue;
        }
        if (piece->first) {
            const std::uint64_t size = item.content->size();
            writer.begin_entry(item.name, item.dos_date, size,
                               deflated_size_bound(size, queue_->piece_length()), options_.maximum);
            item.size = 0;
            item.crc = 0;
        }
        writer.write(piece->deflated.data);
        item.crc = crc32_join(item.crc, piece->deflated.crc, piece->deflated.size);
        item.size += piece->deflated.size;
        if (piece->last) {
            writer.end_entry(item.size, item.crc);
            entry_done();
        }
    }
}

// The archive as written, read back: the index as expected, and every new or
// changed entry inflated whole against its CRC and size.
void Archiver::verify(const std::string& path, const std::vector<Expected>& expected) {
    auto failed = [&](const std::string& why) {
        return ArchiverError("the new " + shown_ + " did not read back as written (" + why + ")");
    };
    std::optional<std::string> wrong;
    try {
        wrong = first_mismatch(path, shown_, expected);
    } catch (const ArchiverError& error) {
        throw failed(error.what());
    }
    if (wrong)
        throw failed(*wrong);
}

// Sizes and CRCs of new content are known once it is written.
void Archiver::note_written() {
    for (const Item& item : items_)
        expected_.push_back(Expected{item.name, item.size, item.crc, item.check});
}

void Archiver::write_in_place() {
    std::optional<ArchiveFile> opened;
    try {
        opened.emplace(archive_path_, ArchiveFile::Mode::update);
    } catch (const DosError& error) {
        throw ArchiverError("cannot write " + shown_ + ": " + error.what());
    }
    ArchiveFile& file = *opened;
    ZipWriter writer(file, ZipWriter::Start::append, shown_);
    // minizip stands where the new entries go: over the old index.
    RollbackRecord record;
    try {
        record.length = file.length();
        record.offset = file.position();
    } catch (const DosError& error) {
        throw ArchiverError("cannot read " + shown_ + ": " + error.what());
    }
    if (record.offset > record.length)
        throw ArchiverError("the index of " + shown_ + " is damaged");
    record.tail.resize(static_cast<std::size_t>(record.length - record.offset));
    read_exactly_at(file.descriptor(), record.tail.data(), record.tail.size(), record.offset,
                    shown_);
    write_rollback_record(record_path_, record, shown_);
    reached("rollback-record-written");
    file.allow_writes_from(record.offset);
    try {
        write_items(writer, nullptr);
        note_written();
        reached("index-about-to-be-written");
        writer.finish("", expected_.size());
        reached("index-written");
        verify(archive_path_, expected_);
    } catch (const ArchiverError& error) {
        writer.abandon();
        try {
            restore_archive(archive_path_, record, shown_);
            remove_durably(record_path_, shown_);
        } catch (const ArchiverError& second) {
            throw ArchiverError(std::string(error.what()) + "; " + second.what() +
                                "; the next run restores it");
        }
        throw;
    }
    remove_durably(record_path_, shown_);
    reached("rollback-record-removed");
}

void Archiver::write_anew(ZipReader* old) {
    mode_t mode = archive_exists_ ? (archive_stat_.st_mode & 07777) : 0666;
    std::optional<ArchiveFile> file;
    try {
        file.emplace(new_path_, ArchiveFile::Mode::create, mode);
    } catch (const DosError& error) {
        throw ArchiverError("cannot create " + shown_ + ": " + error.what());
    }
    if (archive_exists_)
        fchmod(file->descriptor(), mode);
    try {
        ZipWriter writer(*file, ZipWriter::Start::create, shown_);
        write_items(writer, old);
        note_written();
        reached("index-about-to-be-written");
        writer.finish(old ? old->comment() : std::string(), expected_.size());
        reached("index-written");
        verify(new_path_, expected_);
        if (rename(new_path_.c_str(), archive_path_.c_str()) != 0)
            throw ArchiverError("cannot replace " + shown_ + ": " + errno_text(errno));
    } catch (...) {
        file.reset();
        unlink(new_path_.c_str());
        throw;
    }
    try {
        flush_directory_of(archive_path_);
    } catch (const DosError& error) {
        throw ArchiverError("cannot write " + shown_ + ": " + error.what());
    }
    reached("archive-renamed");
}

int Archiver::delete_sources(bool& kept) {
    int status = 0;
    for (const auto& source : files_) {
        const SourceFile& file = *source;
        struct stat st;
        if (stat(file.path.c_str(), &st) != 0 || !(identity_of(st) == file.identity)) {
            std::printf("Kept %s: it changed while it was packed\n", file.name.c_str());
            kept = true;
            continue;
        }
        // The path is a host path already: looking it up again as a DOS name
        // would read the whole directory once for every file.
        std::string refused;
        struct stat link;
        if (lstat(file.path.c_str(), &link) != 0 || !S_ISREG(link.st_mode))
            refused = dos_error_message(DosErrorCode::file_not_found);
        else if (!(st.st_mode & S_IWUSR))
            refused = dos_error_message(DosErrorCode::path_file_access_error);
        else if (unlink(file.path.c_str()) != 0)
            refused = errno_text(errno);
        if (!refused.empty()) {
            std::fprintf(stderr, "pkzip: cannot delete %s: %s\n", file.path.c_str(),
                         refused.c_str());
            kept = true;
            status = 1;
        }
    }
    return status;
}

int Archiver::run() {
    level_ = deflate_level(options_.maximum);
    locate_archive();
    recover();
    find_files();
    std::optional<ZipReader> old;
    if (archive_exists_)
        old.emplace(archive_path_, shown_);
    plan(old ? &*old : nullptr);

    bool rewrite = false;
    bool anything = false;
    for (std::size_t i = 0; i < planned_.size(); ++i) {
        const Planned& planned = planned_[i];
        rewrite = rewrite || planned.action == Action::replace || planned.action == Action::extend;
        anything = anything || planned.action != Action::skip;
        static const char* const told[] = {"Adding %s\n", "%s is already stored\n", "Updating %s\n",
                                           "Extending %s\n"};
        std::printf(told[static_cast<int>(planned.action)], files_[i]->name.c_str());
    }

    if (anything) {
        auto new_item = [&](std::size_t file_index, std::optional<std::size_t> old_entry) {
            const Planned& planned = planned_[file_index];
            Item item;
            const SourceFile& file = *files_[file_index];
            item.name = old_entry ? old->entries()[*old_entry].name : file.name;
            item.dos_date = file.dos_date;
            std::uint64_t old_size = old_entry ? old->entries()[*old_entry].size : 0;
            item.content = std::make_unique<Content>(
                file, old_entry, old_size, old_entry ? planned.from : 0, archive_path_, shown_);
            item.check = true;
            return item;
        };
        if (rewrite) {
            // Every old entry keeps its place; a changed one gets its new content there.
            for (std::size_t i = 0; i < old->entries().size(); ++i) {
                auto changed =
                    std::find_if(planned_.begin(), planned_.end(), [&](const Planned& p) {
                        return (p.action == Action::replace || p.action == Action::extend) &&
                               p.entry == i;
                    });
                if (changed == planned_.end()) {
                    read_back_whole(*old, i);
                    Item item;
                    item.copy_of = i;
                    item.name = old->entries()[i].name;
                    item.dos_date = old->entries()[i].dos_date;
                    items_.push_back(std::move(item));
                } else {
                    std::size_t file_index = static_cast<std::size_t>(changed - planned_.begin());
                    items_.push_back(new_item(file_index, changed->action == Action::extend
                                                              ? std::optional<std::size_t>(i)
                                                              : std::nullopt));
                    items_.back().name = old->entries()[i].name;
                }
            }
        }
        for (std::size_t i = 0; i < planned_.size(); ++i) {
            if (planned_[i].action == Action::add)
                items_.push_back(new_item(i, std::nullopt));
        }

        if (archive_exists_ && !rewrite) {
            for (const EntryInfo& entry : old->entries())
                expected_.push_back(Expected{entry.name, entry.size, entry.crc, false});
        }
        for (Item& item : items_) {
            if (item.copy_of) {
                item.size = old->entries()[*item.copy_of].size;
                item.crc = old->entries()[*item.copy_of].crc;
            }
        }
        if (options_.move)
            note_packed();
        try {
            start_deflating();
            if (archive_exists_ && !rewrite) {
                old.reset();
                write_in_place();
            } else {
                write_anew(old ? &*old : nullptr);
            }
        } catch (...) {
            take_back_note();
            throw;
        }
    } else if (options_.move) {
        note_packed();
    }
    reached("archive-done");
    if (!options_.move)
        return 0;
    bool kept = false;
    int status = delete_sources(kept);
    // A kept file still needs the note; once every file is gone it has served.
    if (!kept)
        remove_durably(note_path_, shown_);
    return status;
}

} // namespace

std::optional<ArchiverOptions> parse_archiver_arguments(const std::vector<std::string>& arguments) {
    ArchiverOptions options;
    std::size_t i = 0;
    for (; i < arguments.size() && !arguments[i].empty() && arguments[i][0] == '-'; ++i) {
        if (equal_ignoring_case(arguments[i], "-ex"))
            options.maximum = true;
        else if (equal_ignoring_case(arguments[i], "-m"))
            options.move = true;
        else
            return std::nullopt;
    }
    if (arguments.size() < i + 2)
        return std::nullopt;
    options.archive = arguments[i];
    options.patterns.assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
    return options;
}

int run_archiver(const std::vector<std::string>& arguments) {
    std::optional<ArchiverOptions> options = parse_archiver_arguments(arguments);
    if (!options) {
        std::fprintf(stderr, "%s\n", usage);
        return 1;
    }
    try {
        return Archiver(std::move(*options)).run();
    } catch (const ArchiverError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "pkzip: %s\n", error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "pkzip: %s\n", error.what());
        return 1;
    }
}

void set_archiver_crash_hook(ArchiverCrashHook hook) {
    crash_hook = hook;
}

} // namespace vek
