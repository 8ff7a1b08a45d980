// Run-time errors in the DOS manner: a number and the fixed words that the
// programs show for it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace vek {

enum class DosErrorCode {
    illegal_function_call = 5,
    bad_file_name = 52,
    file_not_found = 53,
    device_io_error = 57,
    disk_full = 61,
    input_past_end = 62,
    too_many_files = 67,
    permission_denied = 70,
    disk_not_ready = 71,
    path_file_access_error = 75,
    path_not_found = 76,
};

// The words shown for an error, such as "Path not found".
const char* dos_error_message(DosErrorCode code);

// The DOS error that a failed system call's errno amounts to.
DosErrorCode dos_error_from_errno(int err);
// What an errno that only this system has amounts to; nothing for the
// errno values both systems share (dos_error_posix.cpp, dos_error_win32.cpp).
std::optional<DosErrorCode> system_error_from_errno(int err);

class DosError : public std::runtime_error {
  public:
    explicit DosError(DosErrorCode code)
        : std::runtime_error(dos_error_message(code)), code_(code) {}
    DosErrorCode code() const { return code_; }

  private:
    DosErrorCode code_;
};

[[noreturn]] void throw_dos_error(DosErrorCode code);
[[noreturn]] void throw_errno_error(int err);

} // namespace vek
