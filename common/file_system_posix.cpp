#include "file_system.h"

#include "dos_error.h"
#include "pending_file.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace vek {
namespace {

constexpr std::size_t fallback_buffer_size = 1 << 20;
// Both the most that one kernel copy call is asked for and the amount that WriteBehind lets gather
// before it starts the disk.
constexpr std::size_t copy_chunk = std::size_t{8} << 20;

int fd_of(std::intptr_t native) {
    return static_cast<int>(native);
}

std::int64_t nanoseconds(const statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

constexpr unsigned wanted_fields = STATX_BASIC_STATS | STATX_BTIME;

// The status of an entry of `directory`, its link not followed; of the
// directory itself for an empty name. Whether there is one; errno otherwise.
bool status_of(int directory, const char* name, struct statx& st) {
    // With an empty name statx() reports on the descriptor itself, which is how status_of_open()
    // uses this for files and directories alike.
    int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
    return statx(directory, name, flags, wanted_fields, &st) == 0;
}

void status_of_open(int fd, struct statx& st) {
    if (!status_of(fd, "", st))
        throw_errno_error(errno);
}

// A fingerprint of the handle that the file system gives the entry `name`
// of `directory` (the directory itself for an empty name), its link not
// followed; 0 where it gives none. The handle holds the inode and its
// generation, which a new file given a freed inode does not share. A FUSE
// file system's handle holds the node number its server gave the file for
// as long as the kernel holds it: the same file looked up again (after a
// deleted one came back, or the kernel forgot it) gets another, so it
// proves nothing across nights.
std::uint64_t handle_fingerprint(int directory, const char* name) {
    constexpr decltype(statfs::f_type) fuse_magic = 0x65735546;
    struct statfs fs;
    if (fstatfs(directory, &fs) != 0 || fs.f_type == fuse_magic)
        return 0;
    alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<struct file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    if (name_to_handle_at(directory, name, handle, &mount, *name ? 0 : AT_EMPTY_PATH) != 0)
        return 0;
    // FNV-1a over the handle's type and bytes; never 0, which means none.
    std::uint64_t hash = 14695981039346656037ull;
    auto add = [&](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
    for (unsigned shift = 0; shift < 32; shift += 8)
        add(static_cast<unsigned char>(static_cast<unsigned>(handle->handle_type) >> shift));
    const unsigned char* bytes = storage + sizeof(struct file_handle);
    for (unsigned i = 0; i < handle->handle_bytes && i < MAX_HANDLE_SZ; ++i)
        add(bytes[i]);
    return hash ? hash : 1;
}

// The identity of what `st` describes: the entry `name` of `directory`.
FileIdentity identity_of(int directory, const char* name, const struct statx& st) {
    std::uint64_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
    std::int64_t born = (st.stx_mask & STATX_BTIME) ? nanoseconds(st.stx_btime) : 0;
    return FileIdentity{device,
                        static_cast<std::uint64_t>(st.stx_ino),
                        static_cast<std::int64_t>(st.stx_size),
                        nanoseconds(st.stx_mtime),
                        nanoseconds(st.stx_ctime),
                        born,
                        handle_fingerprint(directory, name)};
}

// The link count matters for regular files alone, as a directory commonly has several links of its
// own. FIFOs, sockets and devices come out as other.
EntryKind kind_of(const struct statx& st) {
    mode_t mode = st.stx_mode;
    if (S_ISREG(mode))
        return st.stx_nlink > 1 ? EntryKind::link : EntryKind::regular;
    if (S_ISDIR(mode))
        return EntryKind::directory;
    if (S_ISLNK(mode))
        return EntryKind::link;
    return EntryKind::other;
}

// A regular file with no other name than the one it was opened by.
bool is_single_file(const struct statx& st) {
    return kind_of(st) == EntryKind::regular;
}

// No set-id or sticky bit, and nothing everyone may write.
constexpr mode_t widest_mode = 0775;

// An entry name is one component: nothing that would reach another directory.
void check_entry_name(std::string_view name) {
    // A NUL is refused because c_str() would end the name there: "a", NUL, "b" would reach the
    // system as "a". A backslash passes, being an ordinary character in a Linux name.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw_dos_error(DosErrorCode::bad_file_name);
}

std::string entry(std::string_view name) {
    check_entry_name(name);
    return std::string(name);
}

void close_quietly(int fd) {
    if (fd >= 0)
        ::close(fd);
}

// Goes on after a short write: if 10 bytes at offset 100 get only 4 written, the next call writes
// 6 at 104. The descriptor's own position is neither used nor moved.
void write_all(int fd, const char* bytes, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t put = pwrite(fd, bytes, size, offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            throw_errno_error(errno);
        // Nothing written without an error would otherwise loop for ever.
        if (put == 0)
            throw_dos_error(DosErrorCode::disk_full);
        bytes += put;
        size -= static_cast<std::size_t>(put);
        offset += put;
    }
}

// Errors by which copy_file_range() says that it cannot serve this pair of files, such as two
// different file systems. The callers then read and write instead; a descriptor that is really bad
// fails again there and is reported.
bool kernel_copy_unsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

// Starts the disk writing the copied bytes while later ones are still being
// copied, so that the closing flush finds little left to do. Without it the
// kernel would hold a large file in the page cache until that flush.
class WriteBehind {
  public:
    WriteBehind(int target, off_t start) : target_(target), started_(start) {}

    void copied_up_to(off_t offset) {
        if (offset - started_ < static_cast<off_t>(copy_chunk))
            return;
        // Starts the writing without waiting for it to finish. The result is ignored because this
        // is no promise that the data is on disk; flush() gives that and reports failures.
        sync_file_range(target_, started_, offset - started_, SYNC_FILE_RANGE_WRITE);
        // From here the next 8 MiB are counted. In the fallback copy, with full reads of 1 MiB,
        // the disk is thus started after each eighth one.
        started_ = offset;
    }

  private:
    int target_;
    off_t started_;
};

std::string fresh_suffix() {
    static std::mt19937_64 generator{std::random_device{}()};
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    // The subtraction leaves out the string's closing NUL, so the choice is among 62 characters.
    // Two calls may still give the same suffix, which is why replace_whole() tries again when the
    // name is taken.
    for (std::size_t i = 0; i < passing_suffix_length; ++i)
        suffix += letters[generator() % (sizeof letters - 1)];
    return suffix;
}

mode_t shared_mode() {
    // The mask can be read only by setting it, so it is set to 0 and at once put back. A mask of
    // 022 gives 0666 & 0775 & ~022 = 0644; a mask of 0 still gives no more than 0664.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & widest_mode & ~mask;
}

mode_t mode_for(NewFileAccess access) {
    return access == NewFileAccess::owner_only ? 0600 : shared_mode();
}

// Where the open directory is, free of links and of "." and "..", so that
// one directory always has one name however its prefix was written.
std::string absolute_path_of(int fd, const std::string& path) {
    char buffer[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    // readlink() adds no NUL and cuts a long target without an error, so a length that fills the
    // buffer may be a cut path and is not used.
    if (length > 0 && length < static_cast<ssize_t>(sizeof buffer) && buffer[0] == '/') {
        std::string found(buffer, static_cast<size_t>(length));
        return found.back() == '/' ? found : found + "/";
    }
    // Fallback for when /proc gives no answer: the path as written, so links in it stay. It must
    // already end in "/" or be empty, which the callers see to, or the result would lack its
    // ending separator.
    if (!path.empty() && path[0] == '/')
        return path;
    if (!getcwd(buffer, sizeof buffer))
        throw_errno_error(errno);
    return std::string(buffer) + "/" + path;
}

} // namespace

void File::close() {
    close_quietly(fd_of(native_));
    // Marks it closed so that a second close() or the destructor does nothing.
    native_ = closed;
}

void File::close_checked() {
    int fd = fd_of(native_);
    // Given up before the close: after a throw the destructor would otherwise close the same
    // number again, which may by then belong to another file.
    native_ = closed;
    if (fd >= 0 && ::close(fd) != 0)
        throw_errno_error(errno);
}

FileIdentity File::identity() const {
    struct statx st;
    status_of_open(fd_of(native_), st);
    return identity_of(fd_of(native_), "", st);
}

std::int64_t File::length() const {
    return identity().size;
}

std::size_t File::read_some(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd_of(native_), buffer, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw_errno_error(errno);
    }
}

void File::will_read(std::int64_t offset, std::int64_t size) const {
    posix_fadvise(fd_of(native_), static_cast<off_t>(offset), static_cast<off_t>(size),
                  POSIX_FADV_WILLNEED);
}

std::size_t File::read_at(void* buffer, std::size_t size, std::int64_t offset) const {
    char* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // pread() leaves the file's position alone, so this can be mixed with read_some() and
        // copy_rest_to(), which depend on it. A short read is continued; only a read of 0 bytes
        // counts as the end.
        ssize_t got = pread(fd_of(native_), bytes + done, size - done,
                            static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw_errno_error(errno);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void File::write_all_at(const void* data, std::size_t size, std::int64_t offset) {
    write_all(fd_of(native_), static_cast<const char*>(data), size, static_cast<off_t>(offset));
}

namespace {

// Copies from `source`, at `*in` (from its own position where `in` is
// null), into `to` at `out`: `count` bytes, or to the end where `count` is
// negative. The kernel copies where it can, else a buffer does. Gives the
// number of bytes copied, fewer only where the source ended first.
off_t copy_between(int source, off_t* in, int to, off_t& out, off_t count,
                   WriteBehind* write_behind) {
    auto wanted = [&](off_t done, std::size_t most) {
        return count < 0 ? most : static_cast<std::size_t>(std::min<off_t>(count - done, most));
    };
    off_t done = 0;
    bool kernel = true;
    std::unique_ptr<char[]> buffer;
    while (count < 0 || done < count) {
        ssize_t copied;
        if (kernel) {
            copied = copy_file_range(source, in, to, &out, wanted(done, copy_chunk), 0);
            if (copied < 0) {
                if (errno == EINTR)
                    continue;
                if (!kernel_copy_unsupported(errno))
                    throw_errno_error(errno);
                kernel = false;
                continue;
            }
        } else {
            if (!buffer)
                buffer.reset(new char[fallback_buffer_size]);
            const std::size_t part = wanted(done, fallback_buffer_size);
            copied =
                in ? pread(source, buffer.get(), part, *in) : ::read(source, buffer.get(), part);
            if (copied < 0) {
                if (errno == EINTR)
                    continue;
                throw_errno_error(errno);
            }
            write_all(to, buffer.get(), static_cast<std::size_t>(copied), out);
            out += copied;
            if (in)
                *in += copied;
        }
        if (copied == 0)
            break;
        done += copied;
        if (write_behind)
            write_behind->copied_up_to(out);
    }
    return done;
}

} // namespace

std::int64_t File::copy_rest_to(File& target, std::int64_t start) {
    off_t offset = static_cast<off_t>(start);
    WriteBehind write_behind(fd_of(target.native_), offset);
    copy_between(fd_of(native_), nullptr, fd_of(target.native_), offset, -1, &write_behind);
    return offset;
}

void File::copy_range_to(File& target, std::int64_t from, std::int64_t count,
                         std::int64_t at) const {
    assert(from >= 0 && count >= 0 && at >= 0);
    off_t in = static_cast<off_t>(from);
    off_t out = static_cast<off_t>(at);
    if (copy_between(fd_of(native_), &in, fd_of(target.native_), out, static_cast<off_t>(count),
                     nullptr) != static_cast<off_t>(count))
        throw_dos_error(DosErrorCode::device_io_error);
}

void File::flush() {
    // This covers the file, not its name: an entry just created or renamed also needs
    // Directory::flush() to outlast a crash.
    if (fsync(fd_of(native_)) != 0)
        throw_errno_error(errno);
}

void File::forget_cached_from(std::int64_t offset) {
    // From the start of the largest piece the page cache keeps (2 MiB), so
    // that no piece reaches over `offset` from in front. Only advice: a
    // failure changes nothing that is written.
    constexpr std::int64_t largest_cached_piece = std::int64_t{2} << 20;
    // An offset of 5 MiB is rounded down to 4 MiB; the length 0 means up to the end of the file.
    // Pages not yet written to disk are not dropped by this advice.
    posix_fadvise(fd_of(native_), offset - offset % largest_cached_piece, 0, POSIX_FADV_DONTNEED);
}

void File::truncate(std::int64_t length) {
    for (;;) {
        if (ftruncate(fd_of(native_), static_cast<off_t>(length)) == 0)
            return;
        if (errno != EINTR)
            throw_errno_error(errno);
    }
}

void File::take_permissions_of(const File& other) {
    struct statx st;
    status_of_open(fd_of(other.native_), st);
    // A mode of 04755 arrives as 0755 and one of 0666 as 0664. fchmod() does not apply the
    // process's file-creation mask, so the bits are set as given.
    if (fchmod(fd_of(native_), st.stx_mode & widest_mode) != 0)
        throw_errno_error(errno);
}

void File::narrow_permissions_to(const File& other) {
    struct statx mine, theirs;
    status_of_open(fd_of(native_), mine);
    status_of_open(fd_of(other.native_), theirs);
    const mode_t now = mine.stx_mode & 07777;
    // Adding S_IRWXU to the other's bits keeps the owner's part of `now` whole. With 0664 here and
    // 0640 there, 0664 & 0740 gives 0640; with 0644 here and 0400 there the result is 0600.
    const mode_t narrowed = now & (theirs.stx_mode | S_IRWXU) & widest_mode;
    // Skipped when nothing changes, so a file that is narrow enough already needs no right to
    // change its mode.
    if (narrowed != now && fchmod(fd_of(native_), narrowed) != 0)
        throw_errno_error(errno);
}

namespace {

// Gives the open file `fd` the owner and group of `theirs`, as far as this
// process may.
void take_owner(int fd, const struct statx& theirs) {
    struct statx mine;
    status_of_open(fd, mine);
    if (mine.stx_uid == theirs.stx_uid && mine.stx_gid == theirs.stx_gid)
        return;
    // Owner and group are tried together first, which normally takes root. On EPERM the group is
    // tried alone, the -1 leaving the owner as it is, and a second EPERM is accepted: the file
    // then stays as it was made.
    if (fchown(fd, theirs.stx_uid, theirs.stx_gid) == 0)
        return;
    if (errno != EPERM)
        throw_errno_error(errno);
    if (mine.stx_gid != theirs.stx_gid && fchown(fd, static_cast<uid_t>(-1), theirs.stx_gid) != 0 &&
        errno != EPERM)
        throw_errno_error(errno);
}

} // namespace

void File::take_owner_of(const File& other) {
    struct statx theirs;
    status_of_open(fd_of(other.native_), theirs);
    take_owner(fd_of(native_), theirs);
}

namespace {

bool try_flock(int fd) {
    for (;;) {
        // The lock belongs to this opening of the file, so a second open of the same file
        // conflicts even within one process. It goes when the descriptor is closed, and it holds
        // off only those who ask for the lock too.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            throw_errno_error(errno);
    }
}

} // namespace

bool File::try_lock() {
    return try_flock(fd_of(native_));
}

Directory::Directory(Directory&& other) noexcept
    : native_(other.native_), path_(std::move(other.path_)),
      absolute_path_(std::move(other.absolute_path_)) {
    other.native_ = closed;
}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor also gives up a lock taken through it.
        close_quietly(fd_of(native_));
        native_ = other.native_;
        other.native_ = closed;
        path_ = std::move(other.path_);
        absolute_path_ = std::move(other.absolute_path_);
    }
    return *this;
}

Directory::~Directory() {
    close_quietly(fd_of(native_));
}

Directory Directory::open(const std::string& host_path) {
    if (host_path.find('\0') != std::string::npos)
        throw_dos_error(DosErrorCode::bad_file_name);
    int fd = ::open(host_path.empty() ? "." : host_path.c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw_dos_error(DosErrorCode::path_not_found);
        throw_errno_error(errno);
    }
    return adopt(fd, host_path);
}

Directory Directory::adopt(std::intptr_t native, const std::string& host_path) {
    Directory directory;
    directory.native_ = native;
    directory.path_ = host_path;
    if (!directory.path_.empty() && directory.path_.back() != '/')
        directory.path_ += '/';
    directory.absolute_path_ = absolute_path_of(fd_of(native), directory.path_);
    return directory;
}

namespace {

// Descriptors of the directories on a way, closed when it goes.
class Way {
  public:
    Way() = default;
    ~Way() {
        for (int fd : fds_)
            close_quietly(fd);
    }
    Way(const Way&) = delete;
    Way& operator=(const Way&) = delete;
    // The two vectors grow and shrink together. The root is pushed first with an empty name, which
    // is why shown() starts at index 1: "", "srv", "logs" is shown as /srv/logs/.
    void push(int fd, std::string name) {
        fds_.push_back(fd);
        names_.push_back(std::move(name));
    }
    // Callers check that depth() is over 1 first, so that the root stays as the bottom of the way.
    void pop() {
        close_quietly(fds_.back());
        fds_.pop_back();
        names_.pop_back();
    }
    std::size_t depth() const { return fds_.size(); }
    int top() const { return fds_.back(); }
    // The last directory, given up by the way.
    int release_top() {
        // Taken off the list so that the destructor does not close the descriptor that the caller
        // now owns.
        int fd = fds_.back();
        fds_.pop_back();
        names_.pop_back();
        return fd;
    }
    // Where the way has come to, as a path ending in "/".
    std::string shown() const {
        std::string path = "/";
        for (std::size_t i = 1; i < names_.size(); ++i)
            path += names_[i] + "/";
        return path;
    }

  private:
    std::vector<int> fds_;
    std::vector<std::string> names_;
};

bool trusted_owner(uid_t owner) {
    return owner == 0 || owner == geteuid();
}

// Who besides root and this user may write a directory, "" when no one.
std::string other_writers(const struct statx& st) {
    if (st.stx_mode & S_IWOTH)
        return "every user";
    // Group 0 is left out as root's own group.
    if ((st.stx_mode & S_IWGRP) && st.stx_gid != 0)
        return "group " + std::to_string(st.stx_gid);
    // The owner counts even when the mode gives them no write bit, since an owner can set that bit
    // again.
    if (!trusted_owner(st.stx_uid))
        return "user " + std::to_string(st.stx_uid);
    return "";
}

// Whether the entry of `directory` whose status is `entry` is another
// user's in a folder that others than its owner may write: one they may
// have planted. The folder's owner's own files are theirs to have there:
// whoever chose such a folder chose them.
bool is_theirs(int directory, const struct statx& entry) {
    if (trusted_owner(entry.stx_uid))
        return false;
    struct statx st;
    status_of_open(directory, st);
    if (st.stx_uid == entry.stx_uid)
        return false;
    return (st.stx_mode & S_IWOTH) || ((st.stx_mode & S_IWGRP) && st.stx_gid != 0);
}

// The step from `directory` (shown as `where`) to its entry `name`, whose
// status is `entry`: refused when someone else could rename or replace
// that entry, or owns the link it is.
void check_step(const struct statx& directory, const std::string& where, const std::string& name,
                const struct statx& entry) {
    std::string writers = other_writers(directory);
    // In a sticky directory only root, its owner and an entry's owner may rename or delete that
    // entry. So /tmp, mode 1777 and owned by root, lets a step to root's entry pass, while a step
    // to an entry of user 1000 is refused as one that every user may write.
    bool guarded = (directory.stx_mode & S_ISVTX) && trusted_owner(directory.stx_uid) &&
                   trusted_owner(entry.stx_uid);
    if (!writers.empty() && !guarded)
        throw UnsafeWayError(where + " may be written by " + writers);
    // Checked even where the directory passed: a link's owner may be someone who could not write
    // the directory it now stands in.
    if (S_ISLNK(entry.stx_mode) && !trusted_owner(entry.stx_uid))
        throw UnsafeWayError("the link " + where + name + " belongs to user " +
                             std::to_string(entry.stx_uid));
}

std::deque<std::string> components_of(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Empty parts are dropped, so /srv//logs/ gives "srv" and "logs", and the root alone gives
        // none.
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string read_link(int directory, const std::string& name) {
    char buffer[PATH_MAX];
    ssize_t length = readlinkat(directory, name.c_str(), buffer, sizeof buffer);
    if (length < 0)
        throw_errno_error(errno);
    // A full buffer may hold a target that was cut short, and following it could lead somewhere
    // else.
    if (length == static_cast<ssize_t>(sizeof buffer))
        throw_dos_error(DosErrorCode::path_not_found);
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The directory at an absolute path, every step checked as check_step()
// says, links followed as they are met.
int open_checked_way(const std::string& absolute) {
    constexpr int most_links = 40;
    // `way` is the stack of open directories walked so far and `rest` the components still to go.
    // Each round takes one component, checks the step from the top directory and pushes the
    // directory it opens; a link adds its own components to `rest` instead.
    Way way;
    int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        throw_errno_error(errno);
    way.push(root, "");
    std::deque<std::string> rest = components_of(absolute);
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            // Goes back to the directory that was walked through, without asking the file system
            // for its "..". At the root it stays there.
            if (way.depth() > 1)
                way.pop();
            continue;
        }
        struct statx here, next;
        status_of_open(way.top(), here);
        if (!status_of(way.top(), name.c_str(), next)) {
            if (errno == ENOENT || errno == ENOTDIR)
                throw_dos_error(DosErrorCode::path_not_found);
            throw_errno_error(errno);
        }
        // Comes before the link is read or the directory opened, so nothing is followed that
        // failed the check.
        check_step(here, way.shown(), name, next);
        if (S_ISLNK(next.stx_mode)) {
            // Ends a loop of links: the forty-first link on the way gives "Path not found".
            if (++links > most_links)
                throw_dos_error(DosErrorCode::path_not_found);
            std::string target = read_link(way.top(), name);
            std::deque<std::string> more = components_of(target);
            // The target's components go in front of what is left, so they are checked like those
            // typed. For /var/run/x with run a link to /run, `rest` becomes "run", "x" and the way
            // returns to the root; a relative target goes on from the directory that holds the
            // link.
            rest.insert(rest.begin(), more.begin(), more.end());
            if (!target.empty() && target[0] == '/')
                while (way.depth() > 1)
                    way.pop();
            continue;
        }
        if (!S_ISDIR(next.stx_mode))
            throw_dos_error(DosErrorCode::path_not_found);
        // The entry was no link when its status was taken; should one have replaced it since,
        // O_NOFOLLOW makes the open fail and it is not followed.
        int fd = openat(way.top(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
                throw_dos_error(DosErrorCode::path_not_found);
            throw_errno_error(errno);
        }
        way.push(fd, name);
        struct statx opened;
        status_of_open(fd, opened);
        // Another directory may have taken the name between the status and the open. The check was
        // made on the first, so anything with a different inode or device is turned away.
        if (opened.stx_ino != next.stx_ino || opened.stx_dev_major != next.stx_dev_major ||
            opened.stx_dev_minor != next.stx_dev_minor)
            throw_dos_error(DosErrorCode::path_not_found);
    }
    return way.release_top();
}

} // namespace

Directory Directory::open_on_safe_way(const std::string& host_path) {
    if (geteuid() != 0)
        return open(host_path);
    if (host_path.find('\0') != std::string::npos)
        throw_dos_error(DosErrorCode::bad_file_name);
    std::string absolute = host_path;
    if (absolute.empty() || absolute[0] != '/') {
        char buffer[PATH_MAX];
        if (!getcwd(buffer, sizeof buffer))
            throw_errno_error(errno);
        absolute = std::string(buffer) + "/" + host_path;
    }
    return adopt(open_checked_way(absolute), host_path);
}

std::optional<Directory> Directory::private_lock_directory() {
    if (geteuid() != 0)
        return std::nullopt;
    static const char* const place = "/run/vek";
    // An existing directory is fine at this point, whoever made it; what it is gets checked below.
    if (mkdir(place, 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    try {
        Directory directory = open_on_safe_way(place);
        struct statx st;
        status_of_open(fd_of(directory.native_), st);
        // The walk checks the directories that hold each entry, not who may write the last one, so
        // that is done here. Any group's write bit refuses it, group 0 included, which is stricter
        // than other_writers().
        if (st.stx_uid != 0 || (st.stx_mode & (S_IWGRP | S_IWOTH)))
            return std::nullopt;
        return directory;
    } catch (const DosError&) {
        return std::nullopt;
    }
}

FileIdentity Directory::identity() const {
    struct statx st;
    status_of_open(fd_of(native_), st);
    return identity_of(fd_of(native_), "", st);
}

std::vector<std::string> Directory::list() const {
    // A listing of its own descriptor, so that this one keeps its position.
    int fd = openat(fd_of(native_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw_errno_error(errno);
    // From here the descriptor belongs to `dir`, and closedir() closes it; only when this call
    // fails must it be closed by hand.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        // Kept aside because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        throw_errno_error(err);
    }
    std::vector<std::string> names;
    while (const dirent* found = readdir(dir)) {
        std::string_view name = found->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    closedir(dir);
    // matching_entry() takes the first name that matches without regard to case, so its choice
    // depends on this order and not on the one the file system returns.
    std::sort(names.begin(), names.end());
    return names;
}

EntryStatus Directory::status(std::string_view name) const {
    std::string n = entry(name);
    struct statx st;
    if (!status_of(fd_of(native_), n.c_str(), st)) {
        if (errno == ENOENT)
            return EntryStatus{};
        throw_errno_error(errno);
    }
    return EntryStatus{kind_of(st), !(st.stx_mode & S_IWUSR),
                       identity_of(fd_of(native_), n.c_str(), st), is_theirs(fd_of(native_), st),
                       std::uint32_t{st.stx_mode} & 07777u};
}

namespace {

// Opens an entry itself, never through a link, and never waiting on a FIFO;
// -1 with errno when it cannot be opened.
int open_entry_of(int directory, const std::string& name, int access) {
    // O_NOFOLLOW makes a link fail with ELOOP, which the callers turn into their own refusal.
    // Without O_NONBLOCK, opening a FIFO for reading would wait until someone opened it for
    // writing.
    return openat(directory, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Once it is known to be a file, its reads and writes may wait again.
void allow_waiting(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

} // namespace

File Directory::open_for_reading(std::string_view name) const {
    std::string n = entry(name);
    int fd = open_entry_of(fd_of(native_), n, O_RDONLY);
    if (fd < 0) {
        if (errno == ELOOP)
            throw_dos_error(DosErrorCode::file_not_found);
        throw_errno_error(errno);
    }
    // Owned from here on, so the throws below close the descriptor.
    File file(fd);
    struct statx st;
    status_of_open(fd, st);
    if (!is_single_file(st))
        throw_dos_error(DosErrorCode::file_not_found);
    allow_waiting(fd);
    return file;
}

File Directory::open_own_for_reading(std::string_view name) const {
    File file = open_for_reading(name);
    struct statx st;
    status_of_open(fd_of(file.native_), st);
    if (!trusted_owner(st.stx_uid))
        throw_dos_error(DosErrorCode::file_not_found);
    return file;
}

File Directory::open_for_writing(std::string_view name) const {
    std::string n = entry(name);
    int fd = open_entry_of(fd_of(native_), n, O_RDWR);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
            throw_dos_error(DosErrorCode::path_file_access_error);
        throw_errno_error(errno);
    }
    File file(fd);
    struct statx st;
    status_of_open(fd, st);
    if (!is_single_file(st) || !(st.stx_mode & S_IWUSR) || is_theirs(fd_of(native_), st))
        throw_dos_error(DosErrorCode::path_file_access_error);
    allow_waiting(fd);
    return file;
}

File Directory::create_new(std::string_view name, NewFileAccess access) const {
    std::string n = entry(name);
    int fd =
        openat(fd_of(native_), n.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode_for(access));
    if (fd < 0) {
        if (errno == EEXIST)
            throw_dos_error(DosErrorCode::path_file_access_error);
        throw_errno_error(errno);
    }
    return File(fd);
}

void Directory::remove_file(std::string_view name) const {
    EntryStatus entry_status = status(name);
    if (entry_status.kind == EntryKind::missing)
        throw_dos_error(DosErrorCode::file_not_found);
    if (entry_status.kind != EntryKind::regular)
        throw_dos_error(DosErrorCode::file_not_found);
    // unlinkat() asks for write permission on the directory and not on the file, so without this
    // test a read-only file would be deleted.
    if (entry_status.read_only)
        throw_dos_error(DosErrorCode::path_file_access_error);
    std::string n = entry(name);
    if (unlinkat(fd_of(native_), n.c_str(), 0) != 0)
        throw_errno_error(errno);
}

void Directory::remove_note(std::string_view name) const {
    std::string n = entry(name);
    remove_passing_files(n);
    // Without AT_REMOVEDIR the call fails on a directory, which thus stays and is reported; a link
    // is removed itself.
    if (unlinkat(fd_of(native_), n.c_str(), 0) != 0 && errno != ENOENT)
        throw_errno_error(errno);
}

void Directory::remove_passing_files(const std::string& name) const {
    // list() gives a finished copy of the names, so deleting during the loop disturbs nothing. A
    // name that cannot be deleted is passed over, since replace_whole() picks a fresh one anyway.
    for (const std::string& found : list()) {
        if (is_passing_name(found, name))
            unlinkat(fd_of(native_), found.c_str(), 0);
    }
}

void Directory::rename(std::string_view from, std::string_view to) const {
    std::string f = entry(from);
    std::string t = entry(to);
    // An existing `to` is replaced in one step, so a reader finds the old file or the new one;
    // replace_whole() relies on that.
    if (renameat(fd_of(native_), f.c_str(), fd_of(native_), t.c_str()) != 0)
        throw_errno_error(errno);
}

void Directory::replace_whole(std::string_view name, std::string_view content, NewFileAccess access,
                              Durability durability) const {
    std::string n = entry(name);
    EntryStatus old = status(n);
    mode_t mode = mode_for(access);
    std::optional<struct statx> owner;
    if (old.kind != EntryKind::missing) {
        if (old.kind != EntryKind::regular || old.read_only)
            throw_dos_error(DosErrorCode::path_file_access_error);
        struct statx st;
        if (status_of(fd_of(native_), n.c_str(), st)) {
            mode = st.stx_mode & widest_mode;
            if (access == NewFileAccess::shared)
                owner = st;
        }
    }
    // What a stopped replacement of this name left.
    remove_passing_files(n);
    std::string passing;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        passing = passing_name(n, fresh_suffix());
        fd = openat(fd_of(native_), passing.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && (errno != EEXIST || attempt == 100))
            throw_errno_error(errno);
    }
    PendingFile pending = PendingFile::over(*this, passing, n);
    File file(fd);
    file.write_all_at(content.data(), content.size(), 0);
    if (owner)
        take_owner(fd, *owner);
    if (fchmod(fd, mode) != 0)
        throw_errno_error(errno);
    if (durability != Durability::may_be_lost)
        file.flush();
    file.close_checked();
    pending.commit(durability);
}

void Directory::flush() const {
    if (fsync(fd_of(native_)) != 0)
        throw_errno_error(errno);
}

bool Directory::try_lock() const {
    // The lock lies on the directory's own descriptor and lasts as long as this Directory keeps it
    // open.
    return try_flock(fd_of(native_));
}

std::uint64_t Directory::space_for_users() const {
    struct statvfs st;
    if (fstatvfs(fd_of(native_), &st) != 0)
        throw_errno_error(errno);
    // Widened before multiplying, so the product is made in 64 bits; 1000 free blocks of 4096
    // bytes give 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void Directory::rename_to_free_name(std::string_view from, std::string_view to) const {
    std::string f = entry(from);
    std::string t = entry(to);
    // The test for a free name and the rename are one step in the kernel, so an entry made at the
    // last moment is not overwritten.
    if (renameat2(fd_of(native_), f.c_str(), fd_of(native_), t.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            throw_dos_error(DosErrorCode::path_file_access_error);
        throw_errno_error(errno);
    }
}

namespace {

// A lease's breaking is told by SIGIO, which would end the process: it is
// ignored while a lease is held, and asked for with F_GETLEASE instead.
class SigioIgnored {
  public:
    SigioIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        // This holds for the whole process, so the earlier action is kept and put back by the
        // destructor.
        sigaction(SIGIO, &ignore, &before_);
    }
    ~SigioIgnored() { sigaction(SIGIO, &before_, nullptr); }
    SigioIgnored(const SigioIgnored&) = delete;
    SigioIgnored& operator=(const SigioIgnored&) = delete;

  private:
    struct sigaction before_ {};
};

// A write lease on an open file: the system grants it only while no other
// process has the file open, and an open by another while it is held waits
// for it and marks it as breaking.
class WriteLease {
  public:
    // Any failure counts as not held, so a file system without leases, or a file this user may not
    // lease, also leads to held_open.
    explicit WriteLease(int fd) : fd_(fd), held_(fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {}
    ~WriteLease() {
        if (held_)
            fcntl(fd_, F_SETLEASE, F_UNLCK);
    }
    WriteLease(const WriteLease&) = delete;
    WriteLease& operator=(const WriteLease&) = delete;
    bool held() const { return held_; }
    // Whether another process has begun to open the file since.
    bool broken() const { return fcntl(fd_, F_GETLEASE) != F_WRLCK; }

  private:
    int fd_;
    bool held_;
};

// How long a writer that found the file by its name just before it was
// renamed away takes to reach the lease in its open, at most.
constexpr std::chrono::milliseconds writer_grace{10};

} // namespace

Removal Directory::remove_unless_open(std::string_view name, const FileIdentity& expected) const {
    std::string n;
    try {
        n = entry(name);
    } catch (const DosError&) {
        return Removal::refused;
    }
    const int directory = fd_of(native_);
    int fd = open_entry_of(directory, n, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT ? Removal::changed : Removal::refused;
    File file(fd);
    struct statx st;
    if (!status_of(fd, "", st) || !is_single_file(st) || !(st.stx_mode & S_IWUSR))
        return Removal::refused;
    if (!(identity_of(fd, "", st) == expected))
        return Removal::changed;
    SigioIgnored sigio;
    WriteLease lease(fd);
    if (!lease.held())
        return Removal::held_open;
    // Under the lease nothing else may open it: still the file expected,
    // and still under its name.
    struct statx named;
    if (!status_of(fd, "", st) || !(identity_of(fd, "", st) == expected) ||
        !status_of(directory, n.c_str(), named) ||
        !identity_of(directory, n.c_str(), named).same_file(expected))
        return Removal::changed;
    // A writer that looked the name up before the lease may reach the
    // lease in its open only now, and would then write into a deleted
    // file. The file goes away under a name of its own first; such a
    // writer shows as the lease breaking, and gets the file back.
    const std::string removing = removing_name(n);
    if (renameat2(directory, n.c_str(), directory, removing.c_str(), RENAME_NOREPLACE) != 0)
        return Removal::refused;
    std::this_thread::sleep_for(writer_grace);
    if (lease.broken()) {
        renameat2(directory, removing.c_str(), directory, n.c_str(), RENAME_NOREPLACE);
        return Removal::held_open;
    }
    if (unlinkat(directory, removing.c_str(), 0) != 0) {
        renameat2(directory, removing.c_str(), directory, n.c_str(), RENAME_NOREPLACE);
        return Removal::refused;
    }
    return Removal::removed;
}

bool is_program_file(const std::string& host_path) {
    struct stat st;
    // stat() follows links, and the test for a regular file is needed because a directory can
    // carry execute permission too. access() judges by the real user, not the effective one.
    return stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(host_path.c_str(), X_OK) == 0;
}

} // namespace vek
