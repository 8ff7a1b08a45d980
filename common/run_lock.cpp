#include "run_lock.h"

#include "dos_error.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

namespace vek {

namespace {

// The lock file under `name`, made or found; none where the run before
// removed it between the two tries.
std::optional<File> lock_file(const Directory& place, const std::string& name) {
    // Only root makes files here: one found under the name is another
    // run's, held or left by a run that was stopped, and is taken over.
    try {
        return place.create_new(name, NewFileAccess::owner_only);
    } catch (const DosError& error) {
        if (error.code() != DosErrorCode::path_file_access_error)
            throw;
    }
    try {
        return place.open_for_writing(name);
    } catch (const DosError& error) {
        if (error.code() == DosErrorCode::file_not_found)
            return std::nullopt;
        throw;
    }
}

} // namespace

RunLock RunLock::over(const Directory& directory, std::string_view purpose,
                      std::chrono::milliseconds limit) {
    assert(!purpose.empty() && purpose.find('/') == std::string_view::npos);
    RunLock lock;
    std::optional<Directory> place = Directory::private_lock_directory();
    if (!place)
        return lock;
    const FileIdentity identity = directory.identity();
    const std::string name = std::to_string(identity.device) + "-" +
                             std::to_string(identity.inode) + "-" + std::string(purpose);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::optional<File> file = lock_file(*place, name);
        if (!file)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!keep_trying([&] { return file->try_lock(); },
                         std::max(left, std::chrono::milliseconds{0}))) {
            lock.state_ = State::busy;
            return lock;
        }
        // A holder removes its file before it lets go: the lock is had only
        // on the file that is still under the name.
        EntryStatus now = place->status(name);
        if (now.kind == EntryKind::regular && now.identity.same_file(file->identity())) {
            lock.state_ = State::held;
            lock.place_ = std::move(*place);
            lock.name_ = name;
            lock.file_ = std::move(*file);
            return lock;
        }
    }
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        release();
        state_ = other.state_;
        place_ = std::move(other.place_);
        name_ = std::move(other.name_);
        file_ = std::move(other.file_);
    }
    return *this;
}

RunLock::~RunLock() {
    release();
}

void RunLock::release() {
    if (!file_.is_open())
        return;
    // Removed while still held, so that no run can lock it after this one
    // and before it goes.
    try {
        place_.remove_file(name_);
    } catch (const DosError&) {
    }
    file_.close();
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
