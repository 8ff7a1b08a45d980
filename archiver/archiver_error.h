// A failure of the archiver, with the one line that tells the user about it.
#pragma once

#include <stdexcept>
#include <string>

namespace vek {

class ArchiverError : public std::runtime_error {
  public:
    explicit ArchiverError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace vek
