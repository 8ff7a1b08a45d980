// The lock that keeps two runs over one directory apart. Run as root, it is
// a file in the private lock directory, named after the directory's device
// and inode and the lock's purpose, where no other user can make, hold or
// plant one; otherwise it is taken where the caller says. Whoever holds it,
// a run waits for it at most lock_wait_limit. The lock file goes when its
// holder lets go, and a run that takes one removes those that no one holds,
// left by runs that were killed, so the private directory keeps no lock of
// a folder that is gone.
#pragma once

#include "file_system.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

class RunLock {
  public:
    enum class State {
        held,
        busy,       // another held it throughout the wait
        no_private, // not root: the caller locks in its own place
    };

    // Where the lock files are kept, opened anew when the one opened before
    // has been removed; nothing where there is no such place.
    using Place = std::function<std::optional<Directory>()>;

    // Takes the lock of `purpose` (a word of small letters, or one that
    // purpose_of() made) over `directory`, waiting at most `limit` for a
    // holder, then removes every other lock file in the place that no one
    // holds. Throws DosError when the lock file cannot be made.
    static RunLock over(const Directory& directory, std::string_view purpose,
                        std::chrono::milliseconds limit = lock_wait_limit,
                        const Place& place = Directory::private_lock_directory);

    RunLock() = default;
    RunLock(RunLock&& other) noexcept = default;
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    // Removes the lock file while still holding it, then lets go.
    ~RunLock();

    State state() const { return state_; }

  private:
    void release();

    State state_ = State::no_private;
    Directory place_;
    std::string name_;
    File file_; // held while this lives
};

// What became of taking a lock file found or made under a name.
enum class Taking {
    held,
    busy, // another held it throughout the wait
    gone, // its holder removed it meanwhile: the name's file is to be found anew
};

// Waits at most `limit` to hold `file`, found or made under `name` in
// `place`: a holder removes its file before it lets go, so the lock is had
// only on the file that is still under the name. Throws DosError.
Taking take_lock_file(const Directory& place, const std::string& name, File& file,
                      std::chrono::milliseconds limit);

// Removes the held lock file under `name` in `place`, then lets go of it,
// so that no run can lock it after this one and before it goes. One that
// cannot be removed stays, to be taken over by the next run.
void let_go_of_lock_file(const Directory& place, const std::string& name, File& file);

// A purpose word made of any name, as short as a file name allows.
std::string purpose_of(std::string_view word, std::string_view name);

} // namespace vek
