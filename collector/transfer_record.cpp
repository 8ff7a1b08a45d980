#include "transfer_record.h"

#include "dos_error.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <string_view>

namespace vek {
namespace {

constexpr std::string_view record_name = ".vek-transfer";
// A note of an earlier mark is passed over: it proves nothing of the logs.
constexpr std::string_view record_mark = "vek transfer 3";
constexpr std::size_t compare_chunk = 1 << 16;
// Four lines' logs, with names of any length a directory holds.
constexpr std::int64_t longest_record = 16 * 4096;

// The fields of a note, each ended by a NUL, which no name holds.
class Fields {
  public:
    void add(std::string_view text) {
        text_ += text;
        text_ += '\0';
    }
    void add(std::int64_t number) { add(std::to_string(number)); }
    void add(std::uint64_t number) { add(std::to_string(number)); }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

class Reader {
  public:
    explicit Reader(std::string_view text) : rest_(text) {}
    bool at_end() const { return rest_.empty(); }
    std::optional<std::string> text() {
        std::size_t end = rest_.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string field(rest_.substr(0, end));
        rest_.remove_prefix(end + 1);
        return field;
    }
    std::optional<std::uint64_t> number() {
        std::optional<std::string> field = text();
        if (!field || field->empty() || field->find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        std::uint64_t value = 0;
        const char* end = field->data() + field->size();
        auto [stop, error] = std::from_chars(field->data(), end, value);
        if (error != std::errc() || stop != end)
            return std::nullopt;
        return value;
    }
    std::optional<std::int64_t> length() {
        std::optional<std::uint64_t> value = number();
        if (!value || *value > INT64_MAX)
            return std::nullopt;
        return static_cast<std::int64_t>(*value);
    }
    // A name that is one entry of a directory: nothing that reaches another.
    std::optional<std::string> entry_name() {
        std::optional<std::string> name = text();
        if (!name || name->empty() || *name == "." || *name == ".." ||
            name->find('/') != std::string::npos)
            return std::nullopt;
        return name;
    }
    std::optional<FileIdentity> identity() {
        std::optional<std::uint64_t> device = number(), inode = number();
        std::optional<std::int64_t> born = length();
        std::optional<std::uint64_t> generation = number();
        if (!device || !inode || !born || !generation)
            return std::nullopt;
        FileIdentity file;
        file.device = *device;
        file.inode = *inode;
        file.born_ns = *born;
        file.generation = *generation;
        return file;
    }

  private:
    std::string_view rest_;
};

void add_identity(Fields& fields, const FileIdentity& file) {
    fields.add(file.device);
    fields.add(file.inode);
    fields.add(file.born_ns);
    fields.add(file.generation);
}

struct Note {
    std::string home; // the home directory it was written for
    std::optional<UnderWay> under_way;
    std::vector<KeptLog> kept;
};

std::string encode(const Note& note) {
    Fields fields;
    fields.add(record_mark);
    fields.add(note.home);
    if (const std::optional<UnderWay>& t = note.under_way) {
        fields.add("T");
        fields.add(t->history_name);
        fields.add(t->history_length);
        fields.add(t->log_name);
        add_identity(fields, t->log);
        fields.add(t->log.size);
        fields.add(t->skip);
        fields.add(t->cutting ? "cut" : "append");
    }
    for (const KeptLog& kept : note.kept) {
        fields.add("K");
        fields.add(kept.log_name);
        add_identity(fields, kept.log);
        fields.add(kept.stored);
        fields.add(std::uint64_t{kept.crc});
    }
    return fields.text();
}

std::optional<UnderWay> decode_under_way(Reader& reader) {
    UnderWay t;
    std::optional<std::string> history = reader.entry_name();
    std::optional<std::int64_t> history_length = reader.length();
    std::optional<std::string> log = reader.entry_name();
    std::optional<FileIdentity> identity = reader.identity();
    std::optional<std::int64_t> size = reader.length(), skip = reader.length();
    std::optional<std::string> phase = reader.text();
    if (!history || !history_length || !log || !identity || !size || !skip || !phase ||
        (*phase != "cut" && *phase != "append") || *skip > *size)
        return std::nullopt;
    t.history_name = *history;
    t.history_length = *history_length;
    t.log_name = *log;
    t.log = *identity;
    t.log.size = *size;
    t.skip = *skip;
    t.cutting = *phase == "cut";
    return t;
}

std::optional<Note> decode(const std::string& text) {
    Reader reader(text);
    Note note;
    std::optional<std::string> mark = reader.text();
    std::optional<std::string> home = reader.text();
    if (!mark || *mark != record_mark || !home)
        return std::nullopt;
    note.home = *home;
    while (!reader.at_end()) {
        std::optional<std::string> kind = reader.text();
        if (kind == "T" && !note.under_way) {
            note.under_way = decode_under_way(reader);
            if (!note.under_way)
                return std::nullopt;
        } else if (kind == "K") {
            std::optional<std::string> log = reader.entry_name();
            std::optional<FileIdentity> identity = reader.identity();
            std::optional<std::int64_t> stored = reader.length();
            std::optional<std::uint64_t> crc = reader.number();
            if (!log || !identity || !stored || !crc || *crc > UINT32_MAX)
                return std::nullopt;
            note.kept.push_back(
                KeptLog{*log, *identity, *stored, static_cast<std::uint32_t>(*crc)});
        } else {
            return std::nullopt;
        }
    }
    return note;
}

std::optional<std::string> read_note(const Directory& directory) {
    File file = directory.open_own_for_reading(record_name);
    std::int64_t length = file.length();
    if (length > longest_record)
        return std::nullopt;
    std::string text(static_cast<size_t>(length), '\0');
    if (!file.read_exactly_at(text.data(), text.size(), 0))
        return std::nullopt;
    return text;
}

// Takes back a transfer that a stopped run left, where the log is the very
// file noted and still holds every byte after the history's old length: as
// the command appended it from its start, or, once cutting began (the note
// says so before the cut touches the history), from the skipped part's end.
void undo(const UnderWay& t, const Directory& history_dir, const Directory& home_dir) {
    File history = history_dir.open_for_writing(t.history_name);
    const std::int64_t appended = history.length() - t.history_length;
    if (appended <= 0)
        return;
    File log = home_dir.open_for_reading(t.log_name);
    const FileIdentity log_now = log.identity();
    // Only the very log: a new one that took its inode after it was
    // deleted may well begin with the same text.
    if (!log_now.proved_same_file(t.log))
        return;
    // The bytes compared are what makes this safe: whatever goes, the log
    // still holds.
    auto log_holds_them_from = [&](std::int64_t from) {
        return log_now.size - from >= appended &&
               holds_bytes_of(history, t.history_length, log, from, appended);
    };
    // The copy began at the log's start, or, for a kept log, where its
    // stored part ends; once cutting began (the note says so before the cut
    // touches the history) the history holds the part after it too.
    if (!log_holds_them_from(0) && !(t.skip > 0 && log_holds_them_from(t.skip)))
        return;
    history.truncate(t.history_length);
    history.flush();
}

} // namespace

bool holds_bytes_of(const File& history, std::int64_t at, const File& log, std::int64_t log_at,
                    std::int64_t count) {
    std::unique_ptr<char[]> ours(new char[compare_chunk]);
    std::unique_ptr<char[]> theirs(new char[compare_chunk]);
    for (std::int64_t done = 0; done < count;) {
        size_t size = static_cast<size_t>(std::min<std::int64_t>(compare_chunk, count - done));
        if (!history.read_exactly_at(ours.get(), size, at + done) ||
            !log.read_exactly_at(theirs.get(), size, log_at + done) ||
            std::char_traits<char>::compare(ours.get(), theirs.get(), size) != 0)
            return false;
        done += static_cast<std::int64_t>(size);
    }
    return true;
}

TransferRecord::TransferRecord(const Directory& history, const Directory& home)
    : history_(history), home_(home) {}

void TransferRecord::recover() {
    std::optional<Note> note;
    try {
        if (std::optional<std::string> text = read_note(history_))
            note = decode(*text);
    } catch (const DosError&) {
    }
    // A note for another home directory says nothing of this one's logs.
    if (note && note->home == home_.absolute_path()) {
        if (note->under_way) {
            try {
                undo(*note->under_way, history_, home_);
            } catch (const DosError&) {
            }
        }
        kept_ = note->kept;
        // A kept log that is gone, under its name and its hidden one, is
        // proved by nothing again: a cut after its deletion reached the disk
        // but before its note went must not leave the note for good.
        std::erase_if(kept_, [&](const KeptLog& kept) { return log_gone(kept.log_name); });
    }
    try {
        write();
    } catch (const DosError&) {
    }
}

bool TransferRecord::log_gone(const std::string& log_name) const {
    std::vector<std::string> names{log_name, removing_name(log_name)};
    // A log noted under its hidden name may stand under its own again.
    if (std::optional<std::string> own = name_behind_removing(log_name))
        names.push_back(*own);
    try {
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
            return home_.status(name).kind == EntryKind::missing;
        });
    } catch (const DosError&) {
        return false;
    }
}

std::optional<KeptLog> TransferRecord::stored_of(const std::string& log_name,
                                                 const File& log) const {
    for (const KeptLog& kept : kept_) {
        if (kept.log_name == log_name && kept.stored > 0 &&
            proves_stored(log, log.identity(), kept.part()))
            return kept;
    }
    return std::nullopt;
}

void TransferRecord::begin(const UnderWay& transfer) {
    under_way_ = transfer;
    write();
}

void TransferRecord::cutting() {
    if (under_way_)
        under_way_->cutting = true;
    write();
}

void TransferRecord::take_back() {
    if (under_way_) {
        try {
            undo(*under_way_, history_, home_);
        } catch (const DosError&) {
        }
    }
    end(std::nullopt);
}

void TransferRecord::end(const std::optional<KeptLog>& kept) {
    under_way_.reset();
    if (kept) {
        std::erase_if(kept_, [&](const KeptLog& k) { return k.log_name == kept->log_name; });
        kept_.push_back(*kept);
    }
    write();
}

void TransferRecord::forget(const std::string& log_name) {
    std::erase_if(kept_, [&](const KeptLog& k) { return k.log_name == log_name; });
    try {
        write();
    } catch (const DosError&) {
    }
}

// The note is made new and renamed over its name, flushed, never written in
// place, which could write through a link planted under it: whatever but a
// note of ours stands under the name goes first. A note with nothing to say
// goes.
// Once this run has flushed the name's absence, a name still missing needs
// no flush again: nothing came back that a cut could keep.
void TransferRecord::write() const {
    const EntryKind kind = history_.status(record_name).kind;
    if (kind != EntryKind::regular || (!under_way_ && kept_.empty())) {
        if (kind != EntryKind::missing || !gone_on_disk_) {
            history_.remove_note(record_name);
            history_.flush();
        }
        gone_on_disk_ = true;
    }
    if (!under_way_ && kept_.empty())
        return;
    gone_on_disk_ = false;
    history_.replace_whole(record_name, encode(Note{home_.absolute_path(), under_way_, kept_}),
                           NewFileAccess::owner_only);
}

} // namespace vek
