/*
 * Turns errno values into DOS error wording, through the DOS error code.
 */
#include "archiver_error.h"

#include "dos_error.h"

namespace vek {

std::string errno_text(int err) {
    return dos_error_message(dos_error_from_errno(err));
}

} // namespace vek
