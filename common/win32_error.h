// The DOS errors that Windows error codes amount to.
#pragma once

#include "dos_error.h"

namespace vek {

DosErrorCode dos_error_from_windows(unsigned long code);
// Throws the DosError of a failed call's GetLastError().
[[noreturn]] void throw_windows_error(unsigned long code);

} // namespace vek
