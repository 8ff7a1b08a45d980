#include "archiver.h"

#include "archive_file.h"
#include "archive_lock.h"
#include "archiver_error.h"
#include "compression.h"
#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"
#include "packed_note.h"
#include "rollback.h"
#include "zip_reader.h"

#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <future>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vek {
namespace {

ArchiverCrashHook crash_hook = nullptr;

void reached(const char* point) {
    if (crash_hook)
        crash_hook(point);
}

constexpr const char* usage = "usage: pkzip [-ex] [-m] ARCHIVE PATTERN...";

// The DOS date and time of a moment, in local time: 1980 to 2107, two-second
// steps.
std::uint32_t dos_date_time(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    if (local.tm_year < 80)
        return (1u << 21) | (1u << 16);
    if (local.tm_year > 207)
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    return (static_cast<std::uint32_t>(local.tm_year - 80) << 25) |
           (static_cast<std::uint32_t>(local.tm_mon + 1) << 21) |
           (static_cast<std::uint32_t>(local.tm_mday) << 16) |
           (static_cast<std::uint32_t>(local.tm_hour) << 11) |
           (static_cast<std::uint32_t>(local.tm_min) << 5) |
           static_cast<std::uint32_t>(local.tm_sec / 2);
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                        st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

void read_file_exactly(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset,
                       const std::string& name) {
    while (size > 0) {
        ssize_t got = pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw ArchiverError("cannot read " + name + ": " + errno_text(errno));
        if (got == 0)
            throw ArchiverError(name + " became shorter while it was read");
        buffer += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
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

enum class Action {
    add,     // no entry of its name yet
    skip,    // the entry already ends with the file's whole content
    replace, // the file begins with the entry's whole content: it grew
    extend,  // the entry's content, then the file's
};

struct Planned {
    SourceFile* file = nullptr;
    Action action = Action::add;
    std::size_t entry = 0;  // for replace and extend
    std::uint64_t from = 0; // extend: the file's bytes before this already end the entry
};

// What an entry holds: an old entry's content (inflated) followed by a
// file's, read in order.
class Content {
  public:
    Content(const SourceFile& file, std::optional<std::size_t> old_entry, std::uint64_t old_size,
            std::uint64_t file_from, std::string archive_path, std::string shown)
        : file_(file), old_entry_(old_entry), old_size_(old_size), file_from_(file_from),
          archive_path_(std::move(archive_path)), shown_(std::move(shown)) {}

    std::uint64_t size() const {
        return (old_entry_ ? old_size_ : 0) + static_cast<std::uint64_t>(file_.identity.size) -
               file_from_;
    }

    void read_exactly(std::span<std::uint8_t> buffer) {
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
        read_file_exactly(handle_.get(), buffer.data(), buffer.size(), file_offset, file_.name);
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

// Takes the zip64 block out of an extra field: minizip writes its own. The
// field comes from the archive as it was found, so its blocks are walked
// here with their lengths checked; bytes that do not make a whole block
// (padding, or damage) are dropped, as they describe nothing.
std::vector<std::uint8_t> without_zip64(const std::vector<std::uint8_t>& extra) {
    std::vector<std::uint8_t> kept;
    for (std::size_t at = 0; extra.size() - at >= 4;) {
        unsigned id = extra[at] | (extra[at + 1] << 8);
        std::size_t length = extra[at + 2] | (extra[at + 3] << 8);
        if (length > extra.size() - at - 4)
            break;
        if (id != 0x0001)
            kept.insert(kept.end(), extra.begin() + static_cast<long>(at),
                        extra.begin() + static_cast<long>(at + 4 + length));
        at += 4 + length;
    }
    return kept;
}

// minizip writes the zip64 end records only for an archive beyond 4 GiB; with
// more entries than the classic count holds, it would leave that count cut
// short. The end of such an archive is written anew here, with the zip64
// record and its locator in front of the classic end record.
void add_zip64_end_if_needed(ArchiveFile& file, std::uint64_t entries, const std::string& shown) {
    if (entries < 0xffff)
        return;
    const int fd = file.descriptor();
    const std::uint64_t length = file.length();
    auto failed = [&](int err) {
        return ArchiverError("cannot write " + shown + ": " + errno_text(err));
    };
    // The end record, found from the back; its comment is the archive's own.
    std::vector<std::uint8_t> tail(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, 22 + 65535 + 20)));
    const std::uint64_t tail_start = length - tail.size();
    read_file_exactly(fd, tail.data(), tail.size(), tail_start, shown);
    auto get = [&](std::size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | tail[at + static_cast<std::size_t>(i)];
        return value;
    };
    std::size_t end = std::string::npos;
    for (std::size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; at-- > 0;) {
        if (get(at, 4) == 0x06054b50 && at + 22 + get(at + 20, 2) == tail.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos)
        throw ArchiverError("the new " + shown + " did not read back as written (end record)");
    if (end >= 20 && get(end - 20, 4) == 0x07064b50)
        return; // minizip wrote them itself
    const std::uint64_t directory_size = get(end + 12, 4);
    const std::uint64_t directory_offset = get(end + 16, 4);
    const std::uint64_t record_at = tail_start + end;

    std::vector<std::uint8_t> out;
    auto put = [&](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(0x06064b50, 4); // zip64 end of central directory record
    put(44, 8);
    put(45, 2);
    put(45, 2);
    put(0, 4);
    put(0, 4);
    put(entries, 8);
    put(entries, 8);
    put(directory_size, 8);
    put(directory_offset, 8);
    put(0x07064b50, 4); // its locator
    put(0, 4);
    put(record_at, 8);
    put(1, 4);
    out.insert(out.end(), tail.begin() + static_cast<long>(end), tail.end());
    // The classic record keeps its sizes; its counts say "see zip64".
    out[56 + 20 + 8] = out[56 + 20 + 9] = out[56 + 20 + 10] = out[56 + 20 + 11] = 0xff;
    const std::uint8_t* data = out.data();
    std::size_t left = out.size();
    std::uint64_t at = record_at;
    while (left > 0) {
        ssize_t put_now = pwrite(fd, data, left, static_cast<off_t>(at));
        if (put_now < 0 && errno == EINTR)
            continue;
        if (put_now <= 0)
            throw failed(put_now < 0 ? errno : ENOSPC);
        data += put_now;
        left -= static_cast<std::size_t>(put_now);
        at += static_cast<std::uint64_t>(put_now);
    }
    if (fsync(fd) != 0)
        throw failed(errno);
}

class Archiver {
  public:
    explicit Archiver(ArchiverOptions options) : options_(std::move(options)) {}
    int run();

  private:
    void locate_archive();
    void recover();
    void find_files();
    void plan(const ZipReader* old);
    Action compare(ZipReader& old, std::size_t entry, const SourceFile& file);
    std::uint64_t already_stored(ZipReader& old, std::size_t entry, const SourceFile& file);
    void note_packed();
    void take_back_note();
    struct EntryMatch {
        bool begins_with_entry; // the file begins with the entry's whole content
        bool ends_with_start;   // the entry ends with the file's first bytes asked for
    };
    EntryMatch match_entry(ZipReader& old, std::size_t entry, const SourceFile& file,
                           std::uint64_t tail_length, bool check_begins);
    void write_in_place();
    void write_anew(const ZipReader* old);
    void write_items(void* zip, ArchiveFile& file, const ZipReader* old);
    void write_failure(const ArchiveFile& file, const std::string& path_shown);
    void note_written();
    void read_back(const std::string& path, const std::vector<Expected>& expected);
    void verify(const std::string& path, const std::vector<Expected>& expected);
    int delete_sources(bool& kept);

    ArchiverOptions options_;
    std::string shown_;        // the archive's name as given
    std::string archive_path_; // host path
    std::string record_path_;
    std::string new_path_;
    std::string note_path_;
    std::optional<ArchiveLock> lock_;
    std::vector<PackedFile> noted_; // what an earlier -m run stored and did not delete
    bool wrote_note_ = false;
    bool archive_exists_ = false;
    std::uint64_t index_offset_ = 0; // of the archive as found
    struct stat archive_stat_ {};
    std::vector<std::unique_ptr<SourceFile>> files_;
    std::vector<Planned> planned_;
    std::vector<EntryInfo> old_entries_;
    std::vector<Item> items_;
    std::vector<Expected> expected_;
    int level_ = 6;

    // Pieces of new content on their way into the archive, in order.
    struct Pending {
        std::size_t item;
        bool first = false;
        bool last = false;
        std::future<DeflatedPiece> piece; // none for a copy
    };
    void start_deflating();
    void fill_pending();
    std::deque<Pending> pending_;
    std::size_t in_flight_ = 0;
    std::size_t piece_length_ = 0;
    std::size_t next_item_ = 0;
    std::uint64_t next_offset_ = 0;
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
    // Everything from here on sees the archive as no other pkzip is changing it.
    lock_.emplace(directory + "." + name + ".lock", shown_);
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

// How a file stands to the entry of its name, read side by side.
Action Archiver::compare(ZipReader& old, std::size_t entry, const SourceFile& file) {
    const std::uint64_t entry_size = old.entries()[entry].size;
    const std::uint64_t file_size = static_cast<std::uint64_t>(file.identity.size);
    EntryMatch match = match_entry(old, entry, file, entry_size >= file_size ? file_size : 0,
                                   file_size >= entry_size);
    if (entry_size >= file_size && match.ends_with_start)
        return Action::skip;
    return match.begins_with_entry ? Action::replace : Action::extend;
}

// Reads the entry whole, beside the file: whether its last `tail_length`
// bytes are the file's first and, when asked, whether the file begins with
// all of it. Trailing bytes past the entry's size make it damaged.
Archiver::EntryMatch Archiver::match_entry(ZipReader& old, std::size_t entry,
                                           const SourceFile& file, std::uint64_t tail_length,
                                           bool check_begins) {
    const std::uint64_t entry_size = old.entries()[entry].size;
    const std::uint64_t tail_start = entry_size - tail_length;
    EntryMatch match{check_begins, true};
    std::vector<std::uint8_t> buffer(1 << 20), other(1 << 20);
    FileHandle handle = file.open();
    old.open_entry(entry, false);
    for (std::uint64_t offset = 0; offset < entry_size;) {
        std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry_size - offset));
        old.read_exactly(std::span(buffer.data(), part));
        if (match.begins_with_entry) {
            read_file_exactly(handle.get(), other.data(), part, offset, file.name);
            match.begins_with_entry =
                std::equal(buffer.begin(), buffer.begin() + static_cast<long>(part), other.begin());
        }
        if (match.ends_with_start && offset + part > tail_start) {
            std::uint64_t from = std::max(offset, tail_start);
            std::size_t skip = static_cast<std::size_t>(from - offset);
            std::size_t count = part - skip;
            read_file_exactly(handle.get(), other.data(), count, from - tail_start, file.name);
            match.ends_with_start =
                std::equal(buffer.begin() + static_cast<long>(skip),
                           buffer.begin() + static_cast<long>(part), other.begin());
        }
        offset += part;
    }
    std::uint8_t extra;
    if (old.read(std::span(&extra, 1)) != 0)
        old.fail_damaged(entry);
    old.close_entry();
    return match;
}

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

// How much of the file an earlier -m run noted as stored, found at the end of
// its entry: that run stopped before it could delete the file, and the file
// may have grown since. 0 when nothing is known.
std::uint64_t Archiver::already_stored(ZipReader& old, std::size_t entry, const SourceFile& file) {
    std::uint64_t best = 0;
    for (const PackedFile& packed : noted_) {
        if (packed.device != file.identity.device || packed.inode != file.identity.inode ||
            packed.length <= best ||
            packed.length > static_cast<std::uint64_t>(file.identity.size) ||
            packed.length > old.entries()[entry].size)
            continue;
        if (match_entry(old, entry, file, packed.length, false).ends_with_start)
            best = packed.length;
    }
    return best;
}

// Before the archive changes: what it will hold of each file, and what an
// earlier note says of the files still here, in case this run stops too.
// Without a note (a read-only directory, a full disk) the run goes on as
// it would have without one.
void Archiver::note_packed() {
    std::vector<PackedFile> files;
    for (const Planned& planned : planned_) {
        const FileIdentity& identity = planned.file->identity;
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

void Archiver::plan(const ZipReader* old) {
    std::map<std::string, std::size_t> entries; // folded name, index
    std::map<std::string, bool> twice;
    if (old) {
        for (std::size_t i = 0; i < old->entries().size(); ++i) {
            std::string folded = old->entries()[i].name;
            std::transform(folded.begin(), folded.end(), folded.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (!entries.emplace(folded, i).second)
                twice[folded] = true;
        }
    }
    for (const auto& file : files_) {
        std::string folded = file->name;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        Planned planned{file.get(), Action::add, 0};
        auto found = entries.find(folded);
        if (found != entries.end()) {
            if (twice.count(folded))
                throw ArchiverError(shown_ + " holds " + file->name + " more than once");
            planned.entry = found->second;
            ZipReader& reader = const_cast<ZipReader&>(*old);
            planned.action = compare(reader, found->second, *file);
            // Extending behind an entry that already ends with the file's
            // start would store that start twice.
            if (planned.action == Action::extend)
                planned.from = already_stored(reader, found->second, *file);
        }
        planned_.push_back(planned);
    }
}

void Archiver::write_failure(const ArchiveFile& file, const std::string& path_shown) {
    int err = file.failure();
    throw ArchiverError("cannot write " + path_shown + ": " +
                        (err != 0 ? errno_text(err) : std::string("Device I/O error")));
}

// The first pieces start deflating as soon as the night's files are known,
// while the archive's index is read and the rollback record is written.
void Archiver::start_deflating() {
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // Each piece in flight deflates on a thread of its own and holds its
    // compressor, its content and its output: more pieces than workers would
    // only cost memory.
    in_flight_ = workers;
    std::uint64_t new_content = 0;
    for (const Item& item : items_)
        if (!item.copy_of)
            new_content += item.content->size();
    piece_length_ = deflate_piece_length(new_content, workers);
    fill_pending();
}

void Archiver::fill_pending() {
    while (pending_.size() < in_flight_ && next_item_ < items_.size()) {
        Item& item = items_[next_item_];
        if (item.copy_of) {
            pending_.push_back(Pending{next_item_, true, true, {}});
            ++next_item_;
            continue;
        }
        std::uint64_t total = item.content->size();
        std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece_length_, total - next_offset_));
        std::vector<std::uint8_t> piece(length);
        item.content->read_exactly(piece);
        Pending entry{next_item_, next_offset_ == 0, false, {}};
        next_offset_ += length;
        entry.last = next_offset_ == total;
        bool last = entry.last;
        int level = level_;
        entry.piece =
            std::async(std::launch::async, [piece = std::move(piece), level, last]() mutable {
                // The content goes as soon as it is deflated,
                // not when its piece is written.
                std::vector<std::uint8_t> content = std::move(piece);
                return deflate_piece(content, level, last);
            });
        pending_.push_back(std::move(entry));
        if (last) {
            ++next_item_;
            next_offset_ = 0;
        }
    }
}

void Archiver::write_items(void* zip_handle, ArchiveFile& file, const ZipReader* old) {
    zipFile zip = static_cast<zipFile>(zip_handle);
    const int flag_level = options_.maximum ? 9 : 6;
    if (in_flight_ == 0)
        start_deflating();
    const std::size_t piece_length = piece_length_;
    bool first_entry_written = false;

    auto open_entry = [&](const Item& item, const EntryInfo* like, std::uint64_t size,
                          const std::vector<std::uint8_t>& local_extra) {
        zip_fileinfo info{};
        info.dosDate = item.dos_date;
        info.external_fa = like ? like->external_attributes : 0x20; // the archive bit
        info.internal_fa = like ? like->internal_attributes : 0;
        std::vector<std::uint8_t> central_extra;
        if (like)
            central_extra = without_zip64(like->central_extra);
        int zip64 = size >= 0xffffffffu || deflated_size_bound(size, piece_length) >= 0xffffffffu ||
                    (like && like->compressed_size >= 0xffffffffu);
        int status = zipOpenNewFileInZip4_64(
            zip, item.name.c_str(), &info, local_extra.empty() ? nullptr : local_extra.data(),
            static_cast<uInt>(local_extra.size()),
            central_extra.empty() ? nullptr : central_extra.data(),
            static_cast<uInt>(central_extra.size()),
            like && !like->comment.empty() ? like->comment.c_str() : nullptr,
            like ? like->method : Z_DEFLATED, like ? 0 : flag_level, 1, -MAX_WBITS, 8,
            Z_DEFAULT_STRATEGY, nullptr, 0, like ? like->version_made_by : 0,
            // No data descriptor follows what is written here.
            like ? (like->flag & ~0x0008u & ~0x0006u) : 0, zip64);
        if (status != ZIP_OK)
            write_failure(file, shown_);
    };
    auto entry_done = [&] {
        if (!first_entry_written) {
            first_entry_written = true;
            reached("entry-written");
        }
    };

    for (;;) {
        fill_pending();
        if (pending_.empty())
            break;
        Pending current = std::move(pending_.front());
        pending_.pop_front();
        Item& item = items_[current.item];
        if (item.copy_of) {
            ZipReader& reader = const_cast<ZipReader&>(*old);
            const EntryInfo& like = old->entries()[*item.copy_of];
            reader.open_entry(*item.copy_of, true);
            open_entry(item, &like, like.size, without_zip64(reader.local_extra()));
            std::vector<std::uint8_t> buffer(1 << 20);
            std::uint64_t left = like.compressed_size;
            while (left > 0) {
                std::size_t part =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
                reader.read_exactly(std::span(buffer.data(), part));
                if (zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(part)) != ZIP_OK)
                    write_failure(file, shown_);
                left -= part;
            }
            reader.close_entry();
            if (zipCloseFileInZipRaw64(zip, like.size, like.crc) != ZIP_OK)
                write_failure(file, shown_);
            item.size = like.size;
            item.crc = like.crc;
            entry_done();
            continue;
        }
        DeflatedPiece piece = current.piece.get();
        if (current.first) {
            open_entry(item, nullptr, item.content->size(), {});
            item.size = 0;
            item.crc = 0;
        }
        if (!piece.data.empty() &&
            zipWriteInFileInZip(zip, piece.data.data(), static_cast<unsigned>(piece.data.size())) !=
                ZIP_OK)
            write_failure(file, shown_);
        item.crc = crc32_join(item.crc, piece.crc, piece.size);
        item.size += piece.size;
        if (current.last) {
            if (zipCloseFileInZipRaw64(zip, item.size, item.crc) != ZIP_OK)
                write_failure(file, shown_);
            entry_done();
        }
    }
}

// The archive as written, read back: the index as expected, and every new or
// changed entry inflated whole against its CRC and size.
void Archiver::read_back(const std::string& path, const std::vector<Expected>& expected) {
    auto failed = [&](const std::string& why) {
        return ArchiverError("the new " + shown_ + " did not read back as written (" + why + ")");
    };
    ZipReader reader(path, shown_);
    if (reader.entries().size() != expected.size())
        throw failed("entry count");
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const EntryInfo& entry = reader.entries()[i];
        const Expected& want = expected[i];
        if (entry.name != want.name || entry.size != want.size || entry.crc != want.crc)
            throw failed(want.name);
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
            throw failed(want.name);
    }
}

void Archiver::verify(const std::string& path, const std::vector<Expected>& expected) {
    try {
        read_back(path, expected);
    } catch (const ArchiverError& error) {
        const std::string why = error.what();
        if (why.rfind("the new ", 0) == 0)
            throw;
        throw ArchiverError("the new " + shown_ + " did not read back as written (" + why + ")");
    }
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
    zipFile zip =
        zipOpen2_64(archive_path_.c_str(), APPEND_STATUS_ADDINZIP, nullptr, file.functions());
    if (!zip)
        throw ArchiverError(shown_ + " is not a zip archive");
    // minizip stands where the new entries go: over the old index.
    RollbackRecord record;
    try {
        record.length = file.length();
        record.offset = file.position();
        // minizip must find the index where the checked reading found it.
        if (record.offset > record.length || record.offset != index_offset_)
            throw ArchiverError("the index of " + shown_ + " is damaged");
        record.tail.resize(static_cast<std::size_t>(record.length - record.offset));
        read_file_exactly(file.descriptor(), record.tail.data(), record.tail.size(), record.offset,
                          shown_);
        write_rollback_record(record_path_, record, shown_);
    } catch (...) {
        file.abandon();
        zipClose(zip, nullptr);
        throw;
    }
    reached("rollback-record-written");
    file.allow_writes_from(record.offset);
    try {
        try {
            write_items(zip, file, nullptr);
            note_written();
        } catch (...) {
            file.abandon();
            zipClose(zip, nullptr);
            throw;
        }
        reached("index-about-to-be-written");
        int status = zipClose(zip, nullptr);
        if (status != ZIP_OK || file.failure() != 0)
            write_failure(file, shown_);
        add_zip64_end_if_needed(file, expected_.size(), shown_);
        reached("index-written");
        verify(archive_path_, expected_);
    } catch (const ArchiverError& error) {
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

void Archiver::write_anew(const ZipReader* old) {
    mode_t mode = archive_exists_ ? (archive_stat_.st_mode & 07777) : 0666;
    std::optional<ArchiveFile> file;
    try {
        file.emplace(new_path_, ArchiveFile::Mode::create, mode);
    } catch (const DosError& error) {
        throw ArchiverError("cannot create " + shown_ + ": " + error.what());
    }
    if (archive_exists_)
        fchmod(file->descriptor(), mode);
    zipFile zip = zipOpen2_64(new_path_.c_str(), APPEND_STATUS_CREATE, nullptr, file->functions());
    try {
        if (!zip)
            write_failure(*file, shown_);
        try {
            write_items(zip, *file, old);
            note_written();
        } catch (...) {
            file->abandon();
            zipClose(zip, nullptr);
            throw;
        }
        reached("index-about-to-be-written");
        const std::string comment = old ? old->comment() : std::string();
        int status = zipClose(zip, comment.empty() ? nullptr : comment.c_str());
        if (status != ZIP_OK || file->failure() != 0)
            write_failure(*file, shown_);
        add_zip64_end_if_needed(*file, expected_.size(), shown_);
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
    for (const Planned& planned : planned_) {
        const SourceFile& file = *planned.file;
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
    for (const Planned& planned : planned_) {
        rewrite = rewrite || planned.action == Action::replace || planned.action == Action::extend;
        anything = anything || planned.action != Action::skip;
        static const char* const told[] = {"Adding %s\n", "%s is already stored\n", "Updating %s\n",
                                           "Extending %s\n"};
        std::printf(told[static_cast<int>(planned.action)], planned.file->name.c_str());
    }

    if (anything) {
        auto new_item = [&](const Planned& planned, std::optional<std::size_t> old_entry) {
            Item item;
            const SourceFile& file = *planned.file;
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
                    read_back_whole(const_cast<ZipReader&>(*old), i);
                    Item item;
                    item.copy_of = i;
                    item.name = old->entries()[i].name;
                    item.dos_date = old->entries()[i].dos_date;
                    items_.push_back(std::move(item));
                } else {
                    items_.push_back(new_item(*changed, changed->action == Action::extend
                                                            ? std::optional<std::size_t>(i)
                                                            : std::nullopt));
                    items_.back().name = old->entries()[i].name;
                }
            }
        }
        for (const Planned& planned : planned_) {
            if (planned.action == Action::add)
                items_.push_back(new_item(planned, std::nullopt));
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
                index_offset_ = old->index_offset();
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
