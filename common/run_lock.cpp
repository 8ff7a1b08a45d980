#include "run_lock.h"

#include <cstdio>

namespace vek {

RunLock RunLock::over(const Directory& directory, std::string_view purpose,
                      std::chrono::milliseconds limit) {
    RunLock lock;
    std::optional<Directory> place = Directory::private_lock_directory();
    if (!place)
        return lock;
    const FileIdentity identity = directory.identity();
    const std::string name = std::to_string(identity.device) + "-" +
                             std::to_string(identity.inode) + "-" + std::string(purpose);
    // Only root makes files here: one found under the name is an earlier
    // run's, and is taken over.
    try {
        lock.file_ = place->create_new(name, NewFileAccess::owner_only);
    } catch (const DosError& error) {
        if (error.code() != DosErrorCode::path_file_access_error)
            throw;
        lock.file_ = place->open_for_writing(name);
    }
    lock.state_ =
        keep_trying([&] { return lock.file_.try_lock(); }, limit) ? State::held : State::busy;
    return lock;
}

std::string purpose_of(std::string_view word, std::string_view name) {
    // FNV-1a: two archives that happen to share a lock wait for each other,
    // which costs time, never a byte.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(word) + "-" + text;
}

} // namespace vek
