// A failure of the archiver, with the one line that tells the user about it.
#pragma once

#include "dos_error.h"
#include "file_system.h"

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

// The one line for a platform error met while doing `what`: "WHAT: " and
// the DOS error's words, as in "cannot write logs.zip: Disk full"; a way
// refused as unsafe says which directory or link on it, and whose.
inline ArchiverError failure(const std::string& what, const DosError& error) {
    if (const auto* unsafe = dynamic_cast<const UnsafeWayError*>(&error))
        return ArchiverError(what + ": " + unsafe->why());
    return ArchiverError(what + ": " + error.what());
}

// Does `action`; a DosError it throws becomes its failure().
template <class Action> decltype(auto) doing(const std::string& what, Action&& action) {
    try {
        return action();
    } catch (const DosError& error) {
        throw failure(what, error);
    }
}

} // namespace vek
