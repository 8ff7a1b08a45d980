/*
 * Maps Windows error codes to the DOS errors and throws them. Code that calls Windows directly
 * passes the GetLastError value to throw_windows_error, while errno values take the shared table.
 */
#include "dos_error.h"

#include "win32_error.h"

#include <cerrno>
#include <windows.h>

namespace vek {

std::optional<DosErrorCode> system_error_from_errno(int) {
    // The empty answer sends dos_error_from_errno on to its own switch.
    return std::nullopt;
}

DosErrorCode dos_error_from_windows(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
        return DosErrorCode::file_not_found;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_DIRECTORY:
        return DosErrorCode::path_not_found;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_PATHNAME:
        return DosErrorCode::bad_file_name;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        // A file held by another program and a name already taken end up here with refused access;
        // a write-protected disk has its own answer below.
        return DosErrorCode::path_file_access_error;
    case ERROR_WRITE_PROTECT:
        return DosErrorCode::permission_denied;
    case ERROR_TOO_MANY_OPEN_FILES:
        return DosErrorCode::too_many_files;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return DosErrorCode::disk_full;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
        return DosErrorCode::disk_not_ready;
    default:
        return DosErrorCode::device_io_error;
    }
}

// Takes the code as an argument, so the caller must read GetLastError before another Windows call
// can change it.
void throw_windows_error(unsigned long code) {
    throw DosError(dos_error_from_windows(code));
}

} // namespace vek
