// The file-system layer on Windows. A Directory holds its folder open
// without sharing deletion, so the folder cannot be renamed or removed under
// it and its path keeps naming it; every entry is opened without following
// a link or junction (FILE_FLAG_OPEN_REPARSE_POINT) and refused when it is
// one. Files are opened sharing reading, writing and deletion, so a mailer
// still writing a log is never disturbed; a file that another program holds
// without sharing fails the step that meets it.
#include "file_system.h"

#include "dos_error.h"
#include "pending_file.h"
#include "win32_error.h"
#include "win32_text.h"

#include <algorithm>
#include <memory>
#include <random>

namespace vek {
namespace {

constexpr std::size_t copy_buffer_size = 1 << 20;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::string_view lock_name = ".vek-lock";

HANDLE handle_of(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

std::intptr_t native_of(HANDLE h) {
    return reinterpret_cast<std::intptr_t>(h);
}

[[noreturn]] void throw_last_error() {
    throw_windows_error(GetLastError());
}

bool is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A file time counts hundreds of nanoseconds from 1601; a FileIdentity's
// times count nanoseconds from 1970, as on every system.
std::int64_t nanoseconds(std::int64_t hundreds) {
    constexpr std::int64_t from_1601_to_1970 = 116444736000000000;
    return (hundreds - from_1601_to_1970) * 100;
}

std::int64_t file_time(const FILETIME& t) {
    return nanoseconds(static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime));
}

// Wine reports a file's last change as its creation, so there no file's
// birth is known; Windows keeps the creation time as the file was made.
bool creation_time_is_birth() {
    static const bool birth = !GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
    return birth;
}

FileIdentity identity_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        throw_last_error();
    FILE_BASIC_INFO basic{};
    std::int64_t changed = file_time(info.ftLastWriteTime);
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        changed = nanoseconds(basic.ChangeTime.QuadPart);
    return FileIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
        static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                  info.nFileSizeLow),
        file_time(info.ftLastWriteTime),
        changed,
        creation_time_is_birth() ? file_time(info.ftCreationTime) : 0};
}

// A file with more than one hard link counts as a link: another of its
// names may be outside the folder.
EntryKind kind_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
    const DWORD attributes = info.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) || GetFileType(h) != FILE_TYPE_DISK)
        return EntryKind::other;
    return info.nNumberOfLinks > 1 ? EntryKind::link : EntryKind::regular;
}

// An entry name is one component: nothing that would reach another
// directory, a drive or a file's alternate stream.
std::string entry(std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
        throw_dos_error(DosErrorCode::bad_file_name);
    return std::string(name);
}

// A handle that is closed when it goes.
class Handle {
  public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() {
        if (is_open())
            CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool is_open() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

  private:
    HANDLE h_;
};

// Opens an entry itself, never what a link or junction under its name
// points to.
HANDLE open_entry(const std::wstring& path, DWORD access, DWORD disposition, DWORD attributes) {
    return CreateFileW(path.c_str(), access, share_all, nullptr, disposition,
                       attributes | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

// Reads or writes at an offset and puts the file's own position back, so
// that a positioned call leaves a later read_some where it was.
class KeptPosition {
  public:
    explicit KeptPosition(HANDLE h) : h_(h) {
        LARGE_INTEGER zero{};
        kept_ = SetFilePointerEx(h_, zero, &position_, FILE_CURRENT);
    }
    ~KeptPosition() {
        if (kept_)
            SetFilePointerEx(h_, position_, nullptr, FILE_BEGIN);
    }
    KeptPosition(const KeptPosition&) = delete;
    KeptPosition& operator=(const KeptPosition&) = delete;

  private:
    HANDLE h_;
    LARGE_INTEGER position_{};
    BOOL kept_;
};

OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return where;
}

void write_all(HANDLE h, const char* bytes, std::size_t size, std::int64_t offset) {
    KeptPosition kept(h);
    while (size > 0) {
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        OVERLAPPED where = at_offset(offset);
        DWORD put = 0;
        if (!WriteFile(h, bytes, piece, &put, &where))
            throw_last_error();
        if (put == 0)
            throw_dos_error(DosErrorCode::disk_full);
        bytes += put;
        size -= put;
        offset += put;
    }
}

std::string fresh_suffix() {
    static std::mt19937_64 generator{std::random_device{}()};
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix;
    for (std::size_t i = 0; i < passing_suffix_length; ++i)
        suffix += letters[generator() % (sizeof letters - 1)];
    return suffix;
}

// Our own notes carry the hidden attribute as well as their hidden name.
DWORD attributes_for(NewFileAccess access) {
    return access == NewFileAccess::owner_only ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
}

bool hidden_name(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

std::string absolute_path_of(HANDLE h, const std::string& path) {
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    std::string found;
    if (length > 0 && length < buffer.size()) {
        buffer.resize(length);
        found = win32::narrow(buffer);
        if (found.rfind("\\\\?\\UNC\\", 0) == 0)
            found = "\\\\" + found.substr(8);
        else if (found.rfind("\\\\?\\", 0) == 0)
            found = found.substr(4);
    } else {
        std::wstring wide = win32::widen(path.empty() ? "." : path);
        std::wstring full(32768, L'\0');
        DWORD got =
            GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (got == 0 || got >= full.size())
            throw_last_error();
        full.resize(got);
        found = win32::narrow(full);
    }
    if (found.empty() || (found.back() != '\\' && found.back() != '/'))
        found += '\\';
    return found;
}

} // namespace

void File::close() {
    if (native_ != closed)
        CloseHandle(handle_of(native_));
    native_ = closed;
}

void File::close_checked() {
    HANDLE h = handle_of(native_);
    bool was_open = native_ != closed;
    native_ = closed;
    if (was_open && !CloseHandle(h))
        throw_last_error();
}

FileIdentity File::identity() const {
    return identity_of(handle_of(native_));
}

std::int64_t File::length() const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(native_), &size))
        throw_last_error();
    return size.QuadPart;
}

std::size_t File::read_some(void* buffer, std::size_t size) {
    DWORD got = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(handle_of(native_), buffer, wanted, &got, nullptr)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        throw_last_error();
    }
    return got;
}

// The system reads ahead as files are read in order; scattered pieces it
// has no call to take ahead of time.
void File::will_read(std::int64_t, std::int64_t) const {}

std::size_t File::read_at(void* buffer, std::size_t size, std::int64_t offset) const {
    HANDLE h = handle_of(native_);
    KeptPosition kept(h);
    char* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        OVERLAPPED where = at_offset(offset + static_cast<std::int64_t>(done));
        DWORD got = 0;
        if (!ReadFile(h, bytes + done, piece, &got, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            throw_last_error();
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

void File::write_all_at(const void* data, std::size_t size, std::int64_t offset) {
    write_all(handle_of(native_), static_cast<const char*>(data), size, offset);
}

std::int64_t File::copy_rest_to(File& target, std::int64_t offset) {
    std::unique_ptr<char[]> buffer(new char[copy_buffer_size]);
    for (;;) {
        std::size_t got = read_some(buffer.get(), copy_buffer_size);
        if (got == 0)
            return offset;
        write_all(handle_of(target.native_), buffer.get(), got, offset);
        offset += static_cast<std::int64_t>(got);
    }
}

void File::copy_range_to(File& target, std::int64_t from, std::int64_t count,
                         std::int64_t at) const {
    std::unique_ptr<char[]> buffer(new char[copy_buffer_size]);
    while (count > 0) {
        std::size_t part = static_cast<std::size_t>(
            std::min<std::int64_t>(count, static_cast<std::int64_t>(copy_buffer_size)));
        if (!read_exactly_at(buffer.get(), part, from))
            throw_dos_error(DosErrorCode::device_io_error);
        write_all(handle_of(target.native_), buffer.get(), part, at);
        from += static_cast<std::int64_t>(part);
        at += static_cast<std::int64_t>(part);
        count -= static_cast<std::int64_t>(part);
    }
}

void File::flush() {
    if (!FlushFileBuffers(handle_of(native_)))
        throw_last_error();
}

// The system cache's pieces are never dirtied beyond what is written.
void File::forget_cached_from(std::int64_t) {}

void File::truncate(std::int64_t length) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    if (!SetFileInformationByHandle(handle_of(native_), FileEndOfFileInfo, &end, sizeof end))
        throw_last_error();
}

// Who may read and write a file are its read-only and hidden attributes.
void File::take_permissions_of(const File& other) {
    constexpr DWORD taken = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    FILE_BASIC_INFO theirs{};
    FILE_BASIC_INFO mine{};
    if (!GetFileInformationByHandleEx(handle_of(other.native_), FileBasicInfo, &theirs,
                                      sizeof theirs) ||
        !GetFileInformationByHandleEx(handle_of(native_), FileBasicInfo, &mine, sizeof mine))
        throw_last_error();
    // Times left 0 stay as they are.
    FILE_BASIC_INFO given{};
    given.FileAttributes = (mine.FileAttributes & ~taken) | (theirs.FileAttributes & taken);
    if (given.FileAttributes == 0)
        given.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle_of(native_), FileBasicInfo, &given, sizeof given))
        throw_last_error();
}

// Who besides its owner may read a file is told by its security descriptor,
// which a new file inherits from its folder; no attribute says it, and a
// read-only log must not make its history read-only. Nothing is narrowed.
void File::narrow_permissions_to(const File&) {}

// A file's owner is in its security descriptor too; a file made here stays
// the maker's, as every file a Windows program makes does.
void File::take_owner_of(const File&) {}

namespace {

bool try_lock_handle(HANDLE h) {
    OVERLAPPED whole{};
    // The lock goes with the handle.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
        return true;
    if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING)
        return false;
    throw_last_error();
}

} // namespace

bool File::try_lock() {
    return try_lock_handle(handle_of(native_));
}

Directory::Directory(Directory&& other) noexcept
    : native_(other.native_), path_(std::move(other.path_)),
      absolute_path_(std::move(other.absolute_path_)), lock_native_(other.lock_native_) {
    other.native_ = closed;
    other.lock_native_ = closed;
}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        this->~Directory();
        native_ = other.native_;
        lock_native_ = other.lock_native_;
        other.native_ = closed;
        other.lock_native_ = closed;
        path_ = std::move(other.path_);
        absolute_path_ = std::move(other.absolute_path_);
    }
    return *this;
}

Directory::~Directory() {
    if (lock_native_ != closed)
        CloseHandle(handle_of(lock_native_));
    if (native_ != closed)
        CloseHandle(handle_of(native_));
    lock_native_ = closed;
    native_ = closed;
}

Directory Directory::open(const std::string& host_path) {
    if (host_path.find('\0') != std::string::npos)
        throw_dos_error(DosErrorCode::bad_file_name);
    std::wstring wide = win32::widen(host_path.empty() ? "." : host_path);
    // Shared for reading and writing but not deletion: while it is open the
    // folder keeps its name. The path is followed as the operator wrote it.
    Handle h(CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.is_open()) {
        DWORD error = GetLastError();
        if (is_missing(error) || error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY ||
            error == ERROR_INVALID_DRIVE || error == ERROR_BAD_NETPATH)
            throw_dos_error(DosErrorCode::path_not_found);
        throw_windows_error(error);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw_dos_error(DosErrorCode::path_not_found);
    return adopt(native_of(h.release()), host_path);
}

Directory Directory::adopt(std::intptr_t native, const std::string& host_path) {
    Directory directory;
    directory.native_ = native;
    directory.path_ = host_path;
    if (!directory.path_.empty() && directory.path_.back() != '\\' &&
        directory.path_.back() != '/' && directory.path_.back() != ':')
        directory.path_ += '\\';
    directory.absolute_path_ = absolute_path_of(handle_of(native), directory.path_);
    return directory;
}

// Windows gives no owner test of a path that this layer could make; its
// folders' access lists are the administrator's to set.
Directory Directory::open_on_safe_way(const std::string& host_path) {
    return open(host_path);
}

std::optional<Directory> Directory::private_lock_directory() {
    return std::nullopt;
}

FileIdentity Directory::identity() const {
    return identity_of(handle_of(native_));
}

std::vector<std::string> Directory::list() const {
    std::wstring pattern = win32::widen(path_ + "*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    std::vector<std::string> names;
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return names;
        throw_last_error();
    }
    do {
        std::string name = win32::narrow(found.cFileName);
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

EntryStatus Directory::status(std::string_view name) const {
    std::wstring path = win32::widen(path_ + entry(name));
    Handle h(open_entry(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0));
    if (!h.is_open()) {
        DWORD error = GetLastError();
        if (is_missing(error))
            return EntryStatus{};
        throw_windows_error(error);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info))
        throw_last_error();
    return EntryStatus{kind_of(h.get(), info),
                       (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0, identity_of(h.get()),
                       false, std::nullopt};
}

File Directory::open_for_reading(std::string_view name) const {
    std::wstring path = win32::widen(path_ + entry(name));
    Handle h(open_entry(path, GENERIC_READ, OPEN_EXISTING, 0));
    if (!h.is_open())
        throw_last_error();
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info) || kind_of(h.get(), info) != EntryKind::regular)
        throw_dos_error(DosErrorCode::file_not_found);
    return File(native_of(h.release()));
}

// Files here carry no owner we check, as EntryStatus::theirs says.
File Directory::open_own_for_reading(std::string_view name) const {
    return open_for_reading(name);
}

File Directory::open_for_writing(std::string_view name) const {
    std::wstring path = win32::widen(path_ + entry(name));
    Handle h(open_entry(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0));
    if (!h.is_open()) {
        DWORD error = GetLastError();
        if (is_missing(error))
            throw_dos_error(DosErrorCode::file_not_found);
        throw_windows_error(error);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info) ||
        kind_of(h.get(), info) != EntryKind::regular ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
        throw_dos_error(DosErrorCode::path_file_access_error);
    return File(native_of(h.release()));
}

File Directory::create_new(std::string_view name, NewFileAccess access) const {
    std::wstring path = win32::widen(path_ + entry(name));
    // CREATE_NEW takes a free name only: a link there is refused, not followed.
    // A file made under a hidden name, such as a rewrite in progress, is
    // hidden until it takes its own name.
    DWORD attributes = hidden_name(name) ? FILE_ATTRIBUTE_HIDDEN : attributes_for(access);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                           CREATE_NEW, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            throw_dos_error(DosErrorCode::path_file_access_error);
        throw_windows_error(error);
    }
    return File(native_of(h));
}

void Directory::remove_file(std::string_view name) const {
    EntryStatus entry_status = status(name);
    if (entry_status.kind != EntryKind::regular)
        throw_dos_error(DosErrorCode::file_not_found);
    if (entry_status.read_only)
        throw_dos_error(DosErrorCode::path_file_access_error);
    // A file another program holds without sharing deletion refuses, and
    // stays.
    if (!DeleteFileW(win32::widen(path_ + entry(name)).c_str()))
        throw_last_error();
}

void Directory::remove_note(std::string_view name) const {
    std::string n = entry(name);
    remove_passing_files(n);
    std::wstring path = win32::widen(path_ + n);
    // A note may carry the hidden or read-only attribute; a link goes itself.
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (is_missing(GetLastError()))
            return;
        throw_last_error();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        throw_dos_error(DosErrorCode::path_file_access_error);
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                           : DeleteFileW(path.c_str());
    if (!removed && !is_missing(GetLastError()))
        throw_last_error();
}

void Directory::remove_passing_files(const std::string& name) const {
    for (const std::string& found : list()) {
        if (is_passing_name(found, name))
            DeleteFileW(win32::widen(path_ + found).c_str());
    }
}

void Directory::rename(std::string_view from, std::string_view to) const {
    std::wstring f = win32::widen(path_ + entry(from));
    std::wstring t = win32::widen(path_ + entry(to));
    if (!MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw_last_error();
    // An entry that leaves a hidden name for a plain one is shown.
    if (hidden_name(from) && !hidden_name(to)) {
        DWORD attributes = GetFileAttributesW(t.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN))
            SetFileAttributesW(t.c_str(), (attributes & ~FILE_ATTRIBUTE_HIDDEN)
                                              ? (attributes & ~FILE_ATTRIBUTE_HIDDEN)
                                              : FILE_ATTRIBUTE_NORMAL);
    }
}

void Directory::replace_whole(std::string_view name, std::string_view content, NewFileAccess access,
                              Durability durability) const {
    std::string n = entry(name);
    EntryStatus old = status(n);
    DWORD attributes = attributes_for(access);
    if (old.kind != EntryKind::missing) {
        if (old.kind != EntryKind::regular || old.read_only)
            throw_dos_error(DosErrorCode::path_file_access_error);
        DWORD found = GetFileAttributesW(win32::widen(path_ + n).c_str());
        if (found != INVALID_FILE_ATTRIBUTES && access == NewFileAccess::shared)
            attributes = found & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    }
    remove_passing_files(n);
    std::string passing;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
        passing = passing_name(n, fresh_suffix());
        h = CreateFileW(win32::widen(path_ + passing).c_str(), GENERIC_WRITE, 0, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h == INVALID_HANDLE_VALUE && (GetLastError() != ERROR_FILE_EXISTS || attempt == 100))
            throw_last_error();
    }
    PendingFile pending = PendingFile::over(*this, passing, n);
    File file(native_of(h));
    file.write_all_at(content.data(), content.size(), 0);
    if (durability != Durability::may_be_lost)
        file.flush();
    file.close_checked();
    SetFileAttributesW(win32::widen(path_ + passing).c_str(),
                       attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
    pending.commit(durability);
}

void Directory::flush() const {
    // The renames here are written through (MOVEFILE_WRITE_THROUGH) and
    // files are flushed themselves; a folder's entries take no flush of their
    // own on Windows.
}

bool Directory::try_lock() const {
    if (lock_native_ == closed) {
        std::wstring path = win32::widen(path_ + std::string(lock_name));
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            throw_last_error();
        lock_native_ = native_of(h);
    }
    return try_lock_handle(handle_of(lock_native_));
}

std::uint64_t Directory::space_for_users() const {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(win32::widen(path_.empty() ? "." : path_).c_str(), &available, nullptr,
                             nullptr))
        throw_last_error();
    return available.QuadPart;
}

void Directory::rename_to_free_name(std::string_view from, std::string_view to) const {
    std::wstring f = win32::widen(path_ + entry(from));
    std::wstring t = win32::widen(path_ + entry(to));
    if (!MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
            throw_dos_error(DosErrorCode::path_file_access_error);
        throw_windows_error(error);
    }
}

// Opened without sharing, the file is had only when no other program holds
// it; it is marked for deletion on that handle, so nothing can open it
// between the check and the deletion.
Removal Directory::remove_unless_open(std::string_view name, const FileIdentity& expected) const {
    std::wstring path;
    try {
        path = win32::widen(path_ + entry(name));
    } catch (const DosError&) {
        return Removal::refused;
    }
    // The interpreter that has just copied the log has ended, but its
    // handle may close a moment after it: a sharing refusal is tried again
    // for a short while before the log counts as held open.
    HANDLE opened = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    keep_trying(
        [&] {
            opened = CreateFileW(
                path.c_str(), DELETE | GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            error = opened == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
            return error != ERROR_SHARING_VIOLATION;
        },
        std::chrono::milliseconds(500));
    Handle h(opened);
    if (!h.is_open()) {
        if (is_missing(error))
            return Removal::changed;
        return error == ERROR_SHARING_VIOLATION ? Removal::held_open : Removal::refused;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info) ||
        kind_of(h.get(), info) != EntryKind::regular ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
        return Removal::refused;
    if (!(identity_of(h.get()) == expected))
        return Removal::changed;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition))
        return Removal::refused;
    return Removal::removed;
}

bool is_program_file(const std::string& host_path) {
    DWORD attributes = GetFileAttributesW(win32::widen(host_path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    DWORD kind = 0;
    return GetBinaryTypeW(win32::widen(host_path).c_str(), &kind) &&
           (kind == SCS_64BIT_BINARY || kind == SCS_32BIT_BINARY);
}

} // namespace vek
