#include "dos_error.h"

#include <cerrno>

namespace vek {

DosErrorCode dos_error_from_errno(int err) {
    switch (err) {
    case ENOENT:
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
    case EDQUOT:
        return DosErrorCode::disk_full;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        return DosErrorCode::disk_not_ready;
    default:
        return DosErrorCode::device_io_error;
    }
}

} // namespace vek
