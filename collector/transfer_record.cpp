#include "transfer_record.h"

#include "dos_error.h"
#include "dos_file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vek {
namespace {

constexpr std::string_view record_name = ".vek-transfer";
constexpr std::string_view record_mark = "vek transfer 1";
constexpr size_t compare_chunk = 1 << 16;

// Fields end with NUL, which no path holds.
struct Record {
    std::string history_path;
    std::int64_t history_length = 0;
    std::string log_path;
    dev_t log_device = 0;
    ino_t log_inode = 0;
};

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer))
        throw_errno_error(errno);
    return std::string(buffer) + "/" + path;
}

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
    return Record{fields[1], static_cast<std::int64_t>(*length), fields[3],
                  static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
}

bool read_exactly(int fd, char* buffer, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t got = pread(fd, buffer, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

std::optional<std::string> read_record(const std::string& path) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!file.is_open() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > 3 * PATH_MAX)
        return std::nullopt;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (!read_exactly(file.get(), text.data(), text.size(), 0))
        return std::nullopt;
    return text;
}

// Whether the history's bytes from the recorded length on are the log's first.
bool appended_from_log(int history, std::int64_t from, std::int64_t to, int log) {
    std::unique_ptr<char[]> ours(new char[compare_chunk]);
    std::unique_ptr<char[]> theirs(new char[compare_chunk]);
    for (std::int64_t done = 0; from + done < to;) {
        size_t size = static_cast<size_t>(std::min<std::int64_t>(compare_chunk, to - from - done));
        if (!read_exactly(history, ours.get(), size, from + done) ||
            !read_exactly(log, theirs.get(), size, done) ||
            std::char_traits<char>::compare(ours.get(), theirs.get(), size) != 0)
            return false;
        done += static_cast<std::int64_t>(size);
    }
    return true;
}

void sync_directory_of(const std::string& path) {
    size_t cut = path.find_last_of('/');
    std::string directory = cut == std::string::npos ? "." : path.substr(0, cut + 1);
    FileHandle dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.is_open())
        fsync(dir.get());
}

void undo(const Record& record) {
    FileHandle history(
        ::open(record.history_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat history_st;
    if (!history.is_open() || fstat(history.get(), &history_st) != 0 ||
        !S_ISREG(history_st.st_mode) || history_st.st_size <= record.history_length)
        return;
    FileHandle log(::open(record.log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat log_st;
    if (!log.is_open() || fstat(log.get(), &log_st) != 0 || !S_ISREG(log_st.st_mode) ||
        log_st.st_dev != record.log_device || log_st.st_ino != record.log_inode)
        return;
    if (!appended_from_log(history.get(), record.history_length, history_st.st_size, log.get()))
        return;
    if (ftruncate(history.get(), record.history_length) == 0)
        fsync(history.get());
}

} // namespace

TransferRecord::TransferRecord(std::string directory)
    : path_(std::move(directory) + std::string(record_name)) {}

void TransferRecord::begin(const std::string& history_path, std::int64_t history_length,
                           const std::string& log_path) {
    struct stat st;
    if (stat(log_path.c_str(), &st) != 0)
        throw_errno_error(errno);
    std::string text = encode(
        Record{absolute(history_path), history_length, absolute(log_path), st.st_dev, st.st_ino});
    FileHandle file(
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file.is_open())
        throw_errno_error(errno);
    for (std::string_view rest = text; !rest.empty();) {
        ssize_t written = ::write(file.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            int err = written < 0 ? errno : ENOSPC;
            file.close();
            unlink(path_.c_str());
            throw_errno_error(err);
        }
        rest.remove_prefix(static_cast<size_t>(written));
    }
    if (fsync(file.get()) != 0) {
        int err = errno;
        file.close();
        unlink(path_.c_str());
        throw_errno_error(err);
    }
    sync_directory_of(path_);
}

void TransferRecord::end() {
    if (unlink(path_.c_str()) == 0)
        sync_directory_of(path_);
}

void TransferRecord::recover() {
    try {
        std::optional<std::string> text = read_record(path_);
        if (!text) {
            end();
            return;
        }
        if (std::optional<Record> record = decode(*text))
            undo(*record);
        end();
    } catch (const std::exception&) {
    }
}

} // namespace vek
