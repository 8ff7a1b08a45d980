#include "transfer_record.h"

#include "dos_error.h"

#include <climits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vek {
namespace {

constexpr std::string_view record_name = ".vek-transfer";
constexpr std::string_view record_mark = "vek transfer 1";
constexpr size_t compare_chunk = 1 << 16;
constexpr std::int64_t longest_record = 3 * 4096;

// Fields end with NUL, which no path holds. The paths are absolute.
struct Record {
    std::string history_path;
    std::int64_t history_length = 0;
    std::string log_path;
    std::uint64_t log_device = 0;
    std::uint64_t log_inode = 0;
};

std::string encode(const Record& record) {
    std::string text;
    for (const std::string& field :
         {std::string(record_mark), record.history_path, std::to_string(record.history_length),
          record.log_path, std::to_string(record.log_device), std::to_string(record.log_inode)}) {
        text += field;
        text += '\0';
    }
    return text;
}

std::optional<std::uint64_t> number(const std::string& text) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

std::optional<Record> decode(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(text.substr(start, end - start));
    if (start != text.size() || fields.size() != 6 || fields[0] != record_mark)
        return std::nullopt;
    std::optional<std::uint64_t> length = number(fields[2]);
    std::optional<std::uint64_t> device = number(fields[4]);
    std::optional<std::uint64_t> inode = number(fields[5]);
    if (!length || !device || !inode || *length > INT64_MAX)
        return std::nullopt;
    return Record{fields[1], static_cast<std::int64_t>(*length), fields[3], *device, *inode};
}

std::optional<std::string> read_record(const Directory& directory) {
    File file = directory.open_for_reading(record_name);
    std::int64_t length = file.length();
    if (length > longest_record)
        return std::nullopt;
    std::string text(static_cast<size_t>(length), '\0');
    if (!file.read_exactly_at(text.data(), text.size(), 0))
        return std::nullopt;
    return text;
}

// The entry that `path` names when it is a file right inside `directory`,
// as this run names that directory; nothing else is ours to touch.
std::optional<std::string> entry_inside(const Directory& directory, const std::string& path) {
    const std::string& prefix = directory.absolute_path();
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string name = path.substr(prefix.size());
    if (name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    return name;
}

// Whether the history's bytes from the recorded length on are the log's first.
bool appended_from_log(const File& history, std::int64_t from, std::int64_t to, const File& log) {
    std::unique_ptr<char[]> ours(new char[compare_chunk]);
    std::unique_ptr<char[]> theirs(new char[compare_chunk]);
    for (std::int64_t done = 0; from + done < to;) {
        size_t size = static_cast<size_t>(std::min<std::int64_t>(compare_chunk, to - from - done));
        if (!history.read_exactly_at(ours.get(), size, from + done) ||
            !log.read_exactly_at(theirs.get(), size, done) ||
            std::char_traits<char>::compare(ours.get(), theirs.get(), size) != 0)
            return false;
        done += static_cast<std::int64_t>(size);
    }
    return true;
}

void undo(const Record& record, const Directory& history_dir, const Directory& home_dir) {
    std::optional<std::string> history_name = entry_inside(history_dir, record.history_path);
    std::optional<std::string> log_name = entry_inside(home_dir, record.log_path);
    if (!history_name || !log_name)
        return;
    File history = history_dir.open_for_writing(*history_name);
    FileIdentity history_now = history.identity();
    if (history_now.size <= record.history_length)
        return;
    File log = home_dir.open_for_reading(*log_name);
    FileIdentity log_now = log.identity();
    if (log_now.device != record.log_device || log_now.inode != record.log_inode ||
        history_now.size - record.history_length > log_now.size)
        return;
    if (!appended_from_log(history, record.history_length, history_now.size, log))
        return;
    history.truncate(record.history_length);
    history.flush();
}

} // namespace

TransferRecord::TransferRecord(const Directory& history, const Directory& home)
    : history_(history), home_(home) {}

void TransferRecord::begin(const std::string& history_name, std::int64_t history_length,
                           const std::string& log_name, const FileIdentity& log) {
    std::string text = encode(Record{history_.absolute_path() + history_name, history_length,
                                     home_.absolute_path() + log_name, log.device, log.inode});
    // A note written in place could be written through a link planted under
    // its name; one made new and renamed over the name only replaces the name.
    history_.remove_note(record_name);
    history_.replace_whole(record_name, text, NewFileAccess::owner_only);
}

void TransferRecord::end() {
    try {
        bool present = history_.status(record_name).kind != EntryKind::missing;
        history_.remove_note(record_name);
        if (present)
            history_.flush();
    } catch (const DosError&) {
    }
}

void TransferRecord::recover() {
    try {
        std::optional<std::string> text;
        try {
            text = read_record(history_);
        } catch (const DosError&) {
        }
        if (text) {
            if (std::optional<Record> record = decode(*text)) {
                try {
                    undo(*record, history_, home_);
                } catch (const DosError&) {
                }
            }
        }
        end();
    } catch (const std::exception&) {
    }
}

} // namespace vek
