/*
 * Turns error codes into their fixed words and errno values into error codes. A failed system call
 * goes through throw_errno_error, which maps the errno and throws a DosError; that class fetches
 * its words from dos_error_message. An errno without an entry counts as a device I/O error.
 */
#include "dos_error.h"

#include <cerrno>

namespace vek {

const char* dos_error_message(DosErrorCode code) {
    switch (code) {
    case DosErrorCode::illegal_function_call:
        return "Illegal function call";
    case DosErrorCode::bad_file_name:
        return "Bad file name";
    case DosErrorCode::file_not_found:
        return "File not found";
    case DosErrorCode::device_io_error:
        return "Device I/O error";
    case DosErrorCode::disk_full:
        return "Disk full";
    case DosErrorCode::input_past_end:
        return "Input past end of file";
    case DosErrorCode::too_many_files:
        return "Too many files";
    case DosErrorCode::permission_denied:
        return "Permission denied";
    case DosErrorCode::disk_not_ready:
        return "Disk not ready";
    case DosErrorCode::path_file_access_error:
        return "Path/File access error";
    case DosErrorCode::path_not_found:
        return "Path not found";
    }
    // Reached only by a value outside the enumeration, since the switch names each of its members.
    return "Device I/O error";
}

DosErrorCode dos_error_from_errno(int err) {
    // The system's own table comes first, and an empty answer from it leads on to the shared one.
    // EDQUOT, for instance, gets its answer there under POSIX and never reaches the switch.
    if (std::optional<DosErrorCode> own = system_error_from_errno(err))
        return *own;
    switch (err) {
    case ENOENT:
        // ENOENT does not tell a missing file from a missing directory on the way, so both come
        // out as this.
        return DosErrorCode::file_not_found;
    case ENOTDIR:
        return DosErrorCode::path_not_found;
    case ENAMETOOLONG:
    case EILSEQ:
    case EINVAL:
        return DosErrorCode::bad_file_name;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
        return DosErrorCode::path_file_access_error;
    case EROFS:
    case EWOULDBLOCK:
        return DosErrorCode::permission_denied;
    case EMFILE:
    case ENFILE:
        return DosErrorCode::too_many_files;
    case ENOSPC:
    case EFBIG:
        return DosErrorCode::disk_full;
    case ENXIO:
    case ENODEV:
        return DosErrorCode::disk_not_ready;
    default:
        return DosErrorCode::device_io_error;
    }
}

void throw_dos_error(DosErrorCode code) {
    throw DosError(code);
}

void throw_errno_error(int err) {
    throw DosError(dos_error_from_errno(err));
}

} // namespace vek
