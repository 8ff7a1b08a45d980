// A failure of the archiver, with the one line that tells the user about it.
#pragma once

#include <stdexcept>
#include <string>

namespace vek {

class ArchiverError : public std::runtime_error {
  public:
    explicit ArchiverError(const std::string& message) : std::runtime_error(message) {}
};

// The message for a failed system call, in the DOS words ("Disk full").
std::string errno_text(int err);

} // namespace vek
