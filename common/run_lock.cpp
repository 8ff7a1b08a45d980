#include "run_lock.h"

#include "dos_error.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <vector>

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

bool made_of(std::string_view text, std::string_view characters) {
    return !text.empty() && text.find_first_not_of(characters) == std::string_view::npos;
}

// DEVICE-INODE-WORD or DEVICE-INODE-WORD-HASH, as over() and purpose_of()
// make them; nothing else in the place is a lock.
bool is_lock_name(std::string_view name) {
    constexpr std::string_view digits = "0123456789";
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t dash = name.find('-', from);
        parts.push_back(name.substr(from, dash - from));
        if (dash == std::string_view::npos)
            break;
        from = dash + 1;
    }
    return (parts.size() == 3 || parts.size() == 4) && made_of(parts[0], digits) &&
           made_of(parts[1], digits) && made_of(parts[2], "abcdefghijklmnopqrstuvwxyz") &&
           (parts.size() == 3 || (parts[3].size() == 16 && made_of(parts[3], "0123456789abcdef")));
}

// Removes the lock files in `place` that no one holds, `own` aside: a run
// killed while it held one left it, and its folder may be long gone. Each is
// taken and removed while held, as its holder would: a run that has made
// one and not yet locked it finds it gone and makes another. Nothing is
// followed through a link, and a failure leaves the file for the next run.
void remove_unheld(const Directory& place, const std::string& own) {
    std::vector<std::string> names;
    try {
        names = place.list();
    } catch (const DosError&) {
        return;
    }
    for (const std::string& name : names) {
        if (name == own || !is_lock_name(name))
            continue;
        try {
            File file = place.open_for_writing(name);
            if (take_lock_file(place, name, file, std::chrono::milliseconds{0}) == Taking::held)
                let_go_of_lock_file(place, name, file);
        } catch (const DosError&) {
        }
    }
}

} // namespace

RunLock RunLock::over(const Directory& directory, std::string_view purpose,
                      std::chrono::milliseconds limit, const Place& open_place) {
    RunLock lock;
    std::optional<Directory> place = open_place();
    if (!place)
        return lock;
    const FileIdentity identity = directory.identity();
    const std::string name = std::to_string(identity.device) + "-" +
                             std::to_string(identity.inode) + "-" + std::string(purpose);
    assert(is_lock_name(name));
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::optional<File> file;
        try {
            file = lock_file(*place, name);
        } catch (const DosError& error) {
            // The place was removed, left empty, after this run opened it:
            // it is made again, as the next run would make it.
            if (error.code() != DosErrorCode::file_not_found)
                throw;
            std::optional<Directory> again = open_place();
            if (!again || again->identity().same_file(place->identity()))
                throw;
            place = std::move(again);
            continue;
        }
        if (!file)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        const Taking taken =
            take_lock_file(*place, name, *file, std::max(left, std::chrono::milliseconds{0}));
        if (taken == Taking::busy) {
            lock.state_ = State::busy;
            return lock;
        }
        if (taken == Taking::held) {
            remove_unheld(*place, name);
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
    let_go_of_lock_file(place_, name_, file_);
}

Taking take_lock_file(const Directory& place, const std::string& name, File& file,
                      std::chrono::milliseconds limit) {
    if (!keep_trying([&] { return file.try_lock(); }, limit))
        return Taking::busy;
    const EntryStatus now = place.status(name);
    return now.kind == EntryKind::regular && now.identity.same_file(file.identity()) ? Taking::held
                                                                                     : Taking::gone;
}

void let_go_of_lock_file(const Directory& place, const std::string& name, File& file) {
    if (!file.is_open())
        return;
    try {
        place.remove_note(name);
    } catch (const DosError&) {
    }
    file.close();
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
