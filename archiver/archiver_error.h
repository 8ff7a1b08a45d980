// A failure of the archiver, with the one line that tells the user about it.
#pragma once

#include "dos_error.h"

#include <stdexcept>
#include <string>

namespace vek {

class ArchiverError : public std::runtime_error {
  public:
    explicit ArchiverError(const std::string& message) : std::runtime_error(message) {}
};

// No file matches the patterns: a night with nothing to pack, which is done
// as asked and fails nothing.
class NothingToPack : public ArchiverError {
  public:
    using ArchiverError::ArchiverError;
};

// Does `action`; a DosError it throws becomes the ArchiverError "DOING: "
// and the DOS error's words, as in "cannot write logs.zip: Disk full".
template <class Action> decltype(auto) doing(const std::string& what, Action&& action) {
    try {
        return action();
    } catch (const DosError& error) {
        throw ArchiverError(what + ": " + error.what());
    }
}

} // namespace vek
