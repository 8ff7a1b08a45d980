// The file operations on Windows. Files are opened sharing reading, writing
// and deletion, so that a mailer still writing a log is never disturbed; a
// file that another program holds without sharing fails the step.
#include "dos_file.h"

#include "dos_name.h"
#include "win32_error.h"
#include "win32_text.h"

#include <fcntl.h>
#include <io.h>
#include <unistd.h>
#include <utility>

namespace vek {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Turns a DOS name into the wide path that the Windows calls take. A name that leads nowhere is
// "Path not found", and a hidden file is reported as if it were missing.
std::wstring resolve(std::string_view dos_name) {
    std::optional<std::string> path = host_path(dos_name);
    if (!path || path->empty())
        throw_dos_error(DosErrorCode::path_not_found);
    if (is_hidden_name(file_name_part(*path)))
        throw_dos_error(DosErrorCode::file_not_found);
    return win32::widen(*path);
}

// A handle that is closed when it goes.
class WinHandle {
  public:
    explicit WinHandle(HANDLE h) : h_(h) {}
    ~WinHandle() {
        if (is_open())
            CloseHandle(h_);
    }
    // The source is left without a handle, so only one of the two objects closes it.
    WinHandle(WinHandle&& other) noexcept : h_(other.release()) {}
    WinHandle& operator=(WinHandle&& other) noexcept {
        // The handle held before moves into the other object and is closed when that one goes.
        std::swap(h_, other.h_);
        return *this;
    }
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that value stands for
    // "no handle" throughout.
    bool is_open() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

  private:
    HANDLE h_;
};

// Only a regular file on a disk is a file: no directory, device or pipe.
bool is_regular(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    // When this returns true, info has been filled in; after a false result the callers do not
    // read it.
    return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

WinHandle open_existing(const std::wstring& path, DWORD access) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
    WinHandle file(CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_open())
        throw_windows_error(GetLastError());
    return file;
}

std::int64_t file_time(const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                     t.dwLowDateTime) *
           100;
}

} // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this test, assigning an object to itself would close its file and leave it with -1.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int FileHandle::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// A second call does nothing, because fd_ is -1 after the first.
void FileHandle::close() {
    if (fd_ >= 0)
        ::_close(fd_);
    fd_ = -1;
}

FileHandle open_for_reading(std::string_view dos_name) {
    WinHandle file = open_existing(resolve(dos_name), GENERIC_READ);
    BY_HANDLE_FILE_INFORMATION info;
    if (!is_regular(file.get(), info))
        throw_dos_error(DosErrorCode::file_not_found);
    // Binary mode keeps the C runtime from turning CR LF into LF and from ending the file at
    // Ctrl-Z, so readers get the bytes as stored.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0)
        throw_dos_error(DosErrorCode::too_many_files);
    // The descriptor owns the handle from here on, and closing it closes both. Without the release
    // the handle would be closed twice; on the failure above, WinHandle still closes it.
    file.release();
    return FileHandle(fd);
}

std::int64_t file_length(const FileHandle& file) {
    LARGE_INTEGER size;
    // The handle is only borrowed from the descriptor and must not be closed here. Asking for the
    // size leaves the read position where it was.
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(file.get())), &size))
        throw_windows_error(GetLastError());
    return size.QuadPart;
}

void delete_file(std::string_view dos_name) {
    std::wstring path = resolve(dos_name);
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        throw_windows_error(GetLastError());
    // Directories are sorted out before the read-only test, so a read-only directory is "File not
    // found" and not an access error.
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        throw_dos_error(DosErrorCode::file_not_found);
    if (attributes & FILE_ATTRIBUTE_READONLY)
        throw_dos_error(DosErrorCode::path_file_access_error);
    if (!DeleteFileW(path.c_str()))
        throw_windows_error(GetLastError());
}

FileIdentity identify_file(std::string_view dos_name) {
    // Access to the attributes is enough here, as no content is read.
    WinHandle file = open_existing(resolve(dos_name), FILE_READ_ATTRIBUTES);
    BY_HANDLE_FILE_INFORMATION info;
    if (!is_regular(file.get(), info))
        throw_dos_error(DosErrorCode::file_not_found);
    FILE_BASIC_INFO basic{};
    std::int64_t changed = 0;
    if (GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic))
        changed = basic.ChangeTime.QuadPart * 100;
    // The volume number and file index together tell the file apart from others; size and times
    // show a change in it. The high halves are widened before the shift, because shifting a 32-bit
    // value by 32 is undefined: high 1 and low 0 give 4294967296.
    return FileIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
        static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                  info.nFileSizeLow),
        file_time(info.ftLastWriteTime), changed};
}

// Replaces the file as a whole or leaves the old one in place. It checks the directory and the
// target, writes a temporary file, flushes and closes it, and then moves it over the target. From
// the first write on, errors are gathered in `failure`, so that the temporary file can be removed
// before the throw.
void replace_file(const std::string& path, std::string_view content) {
    std::string directory(directory_part(path));
    // An empty directory part means the current directory, which Windows needs spelled as ".".
    DWORD attributes =
        GetFileAttributesW(win32::widen(directory.empty() ? "." : directory).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw_dos_error(DosErrorCode::path_not_found);
    std::wstring target = win32::widen(path);
    attributes = GetFileAttributesW(target.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so it must be ruled out before single bits are
    // tested. Here it stands for a target that does not exist yet.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY |
                       FILE_ATTRIBUTE_REPARSE_POINT)))
        throw_dos_error(DosErrorCode::path_file_access_error);

    // The new content goes to a hidden file beside the old one and is moved
    // over it only when it is whole on disk.
    std::wstring temporary;
    WinHandle file(INVALID_HANDLE_VALUE);
    for (unsigned attempt = 0; !file.is_open(); ++attempt) {
        // For out\vek.cfg in process 1234 the first name is out\.vek.cfg.1234.0. CREATE_NEW never
        // opens an existing file, so a name already taken leads to the next number; the loop gives
        // up when number 101 is taken as well.
        temporary =
            win32::widen(directory + "." + std::string(file_name_part(path)) + "." +
                         std::to_string(GetCurrentProcessId()) + "." + std::to_string(attempt));
        HANDLE h = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            file = WinHandle(h);
        else if (GetLastError() != ERROR_FILE_EXISTS || attempt > 100)
            throw_windows_error(GetLastError());
    }
    DWORD failure = 0;
    // WriteFile may take less than it was offered: if 6 of 10 bytes are written, the next round
    // offers the other 4. A write of 0 bytes counts as a full disk, as the loop would otherwise
    // never end.
    while (!content.empty() && !failure) {
        DWORD written = 0;
        if (!WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                       nullptr))
            failure = GetLastError();
        else if (written == 0)
            failure = ERROR_DISK_FULL;
        content.remove_prefix(written);
    }
    // The content must be on disk before the move, or a crash could leave the target's name on an
    // incomplete file.
    if (!failure && !FlushFileBuffers(file.get()))
        failure = GetLastError();
    // The file was opened without sharing, so it has to be closed before it can be moved or
    // deleted. The release keeps the destructor from closing it again.
    CloseHandle(file.release());
    if (!failure) {
        // The new file takes the old one's attributes, the hidden mark aside.
        DWORD kept = attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL
                                                           : (attributes & ~FILE_ATTRIBUTE_HIDDEN);
        // An old file marked hidden and nothing else leaves 0 here, and FILE_ATTRIBUTE_NORMAL is
        // the value that stands for no attributes.
        SetFileAttributesW(temporary.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL);
        // Both names lie in the same directory, so the move is a rename and copies no content.
        if (!MoveFileExW(temporary.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            failure = GetLastError();
    }
    if (failure) {
        // The first error is already saved in `failure`, so the outcome of this deletion cannot
        // replace it.
        DeleteFileW(temporary.c_str());
        throw_windows_error(failure);
    }
}

} // namespace vek
