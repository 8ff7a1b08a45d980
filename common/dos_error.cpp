#include "dos_error.h"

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
    return "Device I/O error";
}

void throw_dos_error(DosErrorCode code) {
    throw DosError(code);
}

void throw_errno_error(int err) {
    throw DosError(dos_error_from_errno(err));
}

} // namespace vek
