/*
 * Maps EDQUOT, a used-up quota, to a full disk, and ENOMEDIUM, a drive without a medium, to a disk
 * not ready.
 */
#include "dos_error.h"

#include <cerrno>

namespace vek {

std::optional<DosErrorCode> system_error_from_errno(int err) {
    switch (err) {
    case EDQUOT:
        return DosErrorCode::disk_full;
    case ENOMEDIUM:
        return DosErrorCode::disk_not_ready;
    default:
        return std::nullopt;
    }
}

} // namespace vek
