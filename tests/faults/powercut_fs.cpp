// A file system for the tests that loses power on demand. It passes through
// to a backing folder and keeps beside it what the disk would hold after a
// power cut: a file's bytes as its last fsync or fdatasync left them, a
// directory's names as its last fsync left them. On a cut everything else is
// thrown away and the backing folder is put back to that durable state, each
// surviving file keeping its inode, as a disk's would.
//
//   powercut_fs BACKING MOUNTPOINT [FUSE options]
//
// BACKING.keep, beside the backing folder, holds a link to every file, so
// that a deleted file can come back under its durable name. The control file
// MOUNTPOINT/.powercut (never listed) works its power switch (power_switch.h);
// a cut puts the backing folder back to the durable state.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include "power_switch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// A torn write is measured against sectors of this size, in file offsets; tear_last_write is its
// one user here.
constexpr off_t sector = 512;

// What a name stands for. put_back leaves a live name alone when inode, type and link target all
// equal the durable entry; a name reused for a new file differs by inode and is replaced.
struct Entry {
    ino_t ino = 0;
    mode_t type = 0;    // S_IFREG, S_IFDIR or S_IFLNK
    std::string target; // of a symbolic link
    bool operator==(const Entry&) const = default;
};

// A file's state as of its last flush. The bytes are held whole in memory, so later writes to the
// backing file cannot touch them.
struct Content {
    std::string bytes;
    mode_t mode = 0644;
    timespec modified{};
};

// Names and contents are kept apart, both keyed by inode number. A renamed file therefore keeps
// its flushed bytes, two hard links share one Content, and flushing a file does not make its name
// durable.
struct Durable {
    ino_t root = 0;
    std::map<ino_t, std::map<std::string, Entry>> directories;
    std::map<ino_t, Content> files;
};

// The newest write since the power was last on and unflushed, as a candidate for tearing. pc_write
// replaces it each time, so older unflushed writes are dropped whole by a torn cut.
struct LastWrite {
    ino_t ino = 0;
    off_t offset = 0;
    std::string bytes;
};

int backing = -1; // the backing folder
// It must lie on the same file system as the backing folder, because files get in and out by hard
// link and directories by rename.
int keep = -1;    // a link to every file of it, by inode number
Durable durable;
PowerSwitch power;
std::optional<LastWrite> last_write;

// The backing entry of a FUSE path: "." for the root.
std::string rel(const char* path) {
    // The leading slash has to go: the *at calls ignore their directory descriptor for an absolute
    // path. So "/d/a" becomes "d/a", and "/" becomes ".".
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

bool is_control(const char* path) {
    // The path may be null, since pc_init sets nullpath_ok; handlers with an open handle then
    // recognise the control file by its handle of -1.
    return path && std::strcmp(path, "/.powercut") == 0;
}

int fail() {
    // FUSE handlers report errors as negated errno values. Call this straight after the failing
    // call, before another one can change errno.
    return -errno;
}

std::string keep_name(ino_t ino) {
    // The link holds the inode allocated after its last visible name is gone, so the number cannot
    // pass to another file while it serves as a key in `durable`.
    return std::to_string(ino);
}

std::string keep_dir_name(ino_t ino) {
    // Directories cannot be hard-linked, so they come to the keep folder by rename, and just
    // during a cut. The prefix sets their names apart from the purely numeric ones of files.
    return "d" + std::to_string(ino);
}

// Every file gets its link in the keep folder when it first appears.
void keep_file(int directory, const std::string& name) {
    struct stat st;
    // EEXIST means the inode is kept already, as when a second hard link to it is met or a later
    // snapshot passes over it again.
    if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        linkat(directory, name.c_str(), keep, keep_name(st.st_ino).c_str(), 0) != 0 &&
        errno != EEXIST)
        std::fprintf(stderr, "powercut_fs: %s cannot be kept\n", name.c_str());
}

std::optional<std::string> read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    // Reading by explicit offset leaves the descriptor's own position alone and goes on until end
    // of file, so short reads do no harm.
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

Content content_of(int fd) {
    struct stat st;
    fstat(fd, &st);
    // Permission bits go without the file type, in the form fchmod takes them when cut restores
    // the mode.
    return Content{read_all(fd).value_or(""), static_cast<mode_t>(st.st_mode & 07777), st.st_mtim};
}

std::map<std::string, Entry> entries_of(int directory) {
    std::map<std::string, Entry> found;
    // Opening "." anew gives a descriptor with its own read position. The caller's stays open and
    // unmoved, while closedir closes this one.
    int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return found;
    DIR* listing = fdopendir(fd);
    while (dirent* d = readdir(listing)) {
        std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        Entry entry{st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT), {}};
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlinkat writes no terminating null, so the target is taken by the returned
            // length.
            ssize_t n = readlinkat(fd, d->d_name, target, sizeof target);
            entry.target.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            // Sockets, pipes and devices get no entry: they are neither recorded as durable nor
            // shown by pc_readdir.
            continue;
        }
        found[name] = entry;
    }
    closedir(listing);
    return found;
}

// What the backing folder holds now, all of it taken as durable.
void snapshot(int directory, ino_t ino, Durable& into) {
    into.directories[ino] = entries_of(directory);
    // The recursion below adds to this same map during the loop. That works because inserting into
    // a std::map leaves references to its other elements valid.
    for (const auto& [name, entry] : into.directories[ino]) {
        if (entry.type == S_IFREG) {
            int fd = openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW);
            if (fd >= 0) {
                into.files[entry.ino] = content_of(fd);
                close(fd);
            }
            // Files that were in the backing folder before the mount get their keep link here;
            // those made later get it in pc_create.
            keep_file(directory, name);
        } else if (entry.type == S_IFDIR) {
            int sub = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0) {
                snapshot(sub, entry.ino, into);
                close(sub);
            }
        }
    }
}

// Runs at start-up, at the end of each cut, and as the callback handed to the power switch.
// Starting from an empty Durable drops the records of files and directories that no longer exist.
void all_durable() {
    durable = Durable{};
    struct stat st;
    fstat(backing, &st);
    durable.root = st.st_ino;
    snapshot(backing, st.st_ino, durable);
    power.reset();
    last_write.reset();
}

// With POWERCUT_TRACE set, each flush is told on standard error.
bool tracing = false;

void counted_flush(int fd) {
    // Flushes are counted with the power off too. Callers update `durable` before coming here, so
    // a switch that goes off on the Kth count still leaves the Kth flush durable.
    power.count_flush();
    if (tracing) {
        char path[4096];
        // One byte is held back for the terminator, which readlink does not write. The path told
        // is the one in the backing folder, not under the mount point.
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
        std::fprintf(stderr, "flush %ld%s: %s\n", power.flushes(), power.off() ? " (frozen)" : "",
                     path);
    }
}

void remove_tree(int directory, const std::string& name) {
    // O_NOFOLLOW keeps the deletion inside the tree. The children are listed in full before the
    // first is removed, so deleting does not disturb the listing.
    int sub = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub >= 0) {
        for (const auto& [child, entry] : entries_of(sub))
            if (entry.type == S_IFDIR)
                remove_tree(sub, child);
            else
                unlinkat(sub, child.c_str(), 0);
        close(sub);
    }
    unlinkat(directory, name.c_str(), AT_REMOVEDIR);
}

// Makes one directory's names the durable ones, then those below it; the
// files it keeps are noted in `placed`.
void put_back(int directory, ino_t ino, std::set<ino_t>& placed) {
    // A copy, because entries are given new inode numbers below and `durable.directories` itself
    // changes. A directory with no record yields an empty map, so what is listed in it is removed.
    std::map<std::string, Entry> wanted = durable.directories[ino];
    std::map<std::string, Entry> live;
    // Wrong names go first, since linkat fails on a name that is taken. After an unflushed
    // exchange of a and c both names are removed here, then each is linked again to its own inode.
    // Directories are set aside, not deleted, because their durable place may be elsewhere in the
    // tree.
    for (const auto& [name, entry] : entries_of(directory)) {
        auto w = wanted.find(name);
        if (w != wanted.end() && w->second == entry)
            live[name] = entry;
        else if (entry.type == S_IFDIR)
            renameat(directory, name.c_str(), keep, keep_dir_name(entry.ino).c_str());
        else
            unlinkat(directory, name.c_str(), 0);
    }
    // Missing names come back from the keep folder: files by a new link to the old inode,
    // directories by moving them in with their contents. Symbolic links are made afresh from the
    // recorded target.
    for (auto& [name, entry] : wanted) {
        if (!live.count(name)) {
            if (entry.type == S_IFREG) {
                if (linkat(keep, keep_name(entry.ino).c_str(), directory, name.c_str(), 0) != 0)
                    std::fprintf(stderr, "powercut_fs: %s lost its inode %lu\n", name.c_str(),
                                 static_cast<unsigned long>(entry.ino));
            } else if (entry.type == S_IFLNK) {
                if (symlinkat(entry.target.c_str(), directory, name.c_str()) != 0)
                    std::fprintf(stderr, "powercut_fs: link %s lost\n", name.c_str());
            } else if (renameat(keep, keep_dir_name(entry.ino).c_str(), directory, name.c_str()) !=
                       0) {
                // Gone, or its durable name is still taken elsewhere: anew.
                mkdirat(directory, name.c_str(), 0755);
                struct stat st;
                fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
                // The new directory has another inode number, so the durable names move to it;
                // otherwise the descent below would find no record and leave it empty.
                durable.directories[st.st_ino] = durable.directories[entry.ino];
                durable.directories[entry.ino].clear();
                entry.ino = st.st_ino;
            }
        }
        if (entry.type == S_IFREG)
            placed.insert(entry.ino);
    }
    // Listed again, since the loop above has changed the folder. Going down after this level is
    // settled means each subdirectory already stands under its durable name.
    for (const auto& [name, entry] : entries_of(directory)) {
        if (entry.type != S_IFDIR)
            continue;
        int sub = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub >= 0) {
            put_back(sub, entry.ino, placed);
            close(sub);
        }
    }
}

// The last write not made durable, in part, over the durable bytes of its file.
void tear_last_write() {
    // An empty write has no last sector to halve, and a file without a durable record has no bytes
    // to lay the torn ones over.
    if (!last_write || !durable.files.count(last_write->ino) || last_write->bytes.empty())
        return;
    const off_t start = last_write->offset;
    const off_t end = start + static_cast<off_t>(last_write->bytes.size());
    // A write of 1024 bytes at 512 ends at 1536; its last sector starts at 1024 and the torn end
    // is 1280, so 768 bytes land. A write of 10 bytes at 100 stays within one sector: the start is
    // clamped to 100 and 5 bytes land. A write of one byte lands whole.
    const off_t last_sector = std::max(start, (end - 1) / sector * sector);
    const off_t torn_end = last_sector + std::max<off_t>(1, (end - last_sector) / 2);
    std::string& bytes = durable.files[last_write->ino].bytes;
    // Where the write began beyond the durable end, the gap reads as zeros. The resize also makes
    // `start` a valid position for the replace.
    if (bytes.size() < static_cast<size_t>(torn_end))
        bytes.resize(static_cast<size_t>(torn_end), '\0');
    bytes.replace(static_cast<size_t>(start), static_cast<size_t>(torn_end - start),
                  last_write->bytes, 0, static_cast<size_t>(torn_end - start));
}

void cut(bool torn) {
    // Tearing edits the durable record, not the file, so it must come before the contents are
    // restored below.
    if (torn)
        tear_last_write();
    std::set<ino_t> placed;
    put_back(backing, durable.root, placed);
    // Names are right by now; contents are next. Each file is rewritten in place through its keep
    // link, which preserves the inode and reaches all its hard links at once.
    for (ino_t ino : placed) {
        int fd = openat(keep, keep_name(ino).c_str(), O_RDWR);
        if (fd < 0)
            continue;
        const Content& want = durable.files[ino];
        Content now = content_of(fd);
        if (now.bytes != want.bytes) {
            if (ftruncate(fd, 0) == 0 && pwrite(fd, want.bytes.data(), want.bytes.size(), 0) !=
                                             static_cast<ssize_t>(want.bytes.size()))
                std::fprintf(stderr, "powercut_fs: inode %lu not put back\n",
                             static_cast<unsigned long>(ino));
            // Rewriting has moved the modification time, so the durable one is set again;
            // UTIME_OMIT leaves the access time alone.
            const timespec times[2] = {{0, UTIME_OMIT}, want.modified};
            futimens(fd, times);
        }
        if (now.mode != want.mode)
            fchmod(fd, want.mode);
        close(fd);
    }
    // This must follow put_back, which still fetches files and directories from here. What is left
    // was not wanted: whole directories go, and files with no durable name lose their last kept
    // link.
    for (const auto& [name, entry] : entries_of(keep)) {
        if (entry.type == S_IFDIR)
            remove_tree(keep, name);
        else if (!placed.count(static_cast<ino_t>(std::strtoul(name.c_str(), nullptr, 10))))
            unlinkat(keep, name.c_str(), 0);
    }
    // Recreated directories and symbolic links have new inode numbers, so the record is taken
    // afresh. This also resets the power switch.
    all_durable();
}

// The file operations: each passes through to the backing folder.

void* pc_init(fuse_conn_info*, fuse_config* config) {
    // The backing inode numbers are shown as they are. hard_remove makes libfuse unlink an open
    // file at once instead of renaming it to a hidden name, which would turn up in the durable
    // names. Zero timeouts make the kernel ask again, since a cut changes names and attributes
    // without its knowledge.
    config->use_ino = 1;
    config->hard_remove = 1;
    config->nullpath_ok = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

// The keep folder's link is no name of the file system's.
void hide_keep_link(struct stat* st) {
    // A file with one visible name counts 2 in the backing folder and shows 1; one deleted but
    // still open shows 0.
    if (S_ISREG(st->st_mode) && st->st_nlink > 0)
        --st->st_nlink;
}

int pc_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (is_control(path)) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0600;
        // The size stays 0 whatever the status text holds; direct I/O, set in pc_open, lets reads
        // go past it.
        st->st_nlink = 1;
        return 0;
    }
    // With an open handle the path may be null, so the descriptor is used. It also still works
    // after the file was deleted.
    int r = fi ? fstat(static_cast<int>(fi->fh), st)
               : fstatat(backing, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW);
    if (r != 0)
        return fail();
    hide_keep_link(st);
    return 0;
}

int pc_readlink(const char* path, char* buffer, size_t size) {
    // FUSE expects a null-terminated target, so one byte is reserved; a longer target is cut
    // short.
    ssize_t n = readlinkat(backing, rel(path).c_str(), buffer, size - 1);
    if (n < 0)
        return fail();
    buffer[n] = '\0';
    return 0;
}

int pc_mkdir(const char* path, mode_t mode) {
    // Like the other changes of names, this touches the backing folder alone. `durable` learns of
    // it when pc_fsyncdir runs on the parent, and a cut before that undoes it.
    return mkdirat(backing, rel(path).c_str(), mode) == 0 ? 0 : fail();
}

int pc_unlink(const char* path) {
    // The inode lives on through its keep link, which is how a cut can bring the file back with
    // its old number.
    return unlinkat(backing, rel(path).c_str(), 0) == 0 ? 0 : fail();
}

int pc_rmdir(const char* path) {
    return unlinkat(backing, rel(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int pc_symlink(const char* target, const char* path) {
    return symlinkat(target, backing, rel(path).c_str()) == 0 ? 0 : fail();
}

int pc_rename(const char* from, const char* to, unsigned int flags) {
    if (is_control(from) || is_control(to))
        return -EPERM;
    // The flags go through unchanged, so RENAME_EXCHANGE and RENAME_NOREPLACE act as the backing
    // file system defines them.
    return renameat2(backing, rel(from).c_str(), backing, rel(to).c_str(), flags) == 0 ? 0 : fail();
}

int pc_link(const char* from, const char* to) {
    return linkat(backing, rel(from).c_str(), backing, rel(to).c_str(), 0) == 0 ? 0 : fail();
}

int pc_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    int r =
        fi ? fchmod(static_cast<int>(fi->fh), mode) : fchmodat(backing, rel(path).c_str(), mode, 0);
    return r == 0 ? 0 : fail();
}

int pc_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    int r = fi ? fchown(static_cast<int>(fi->fh), uid, gid)
               : fchownat(backing, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : fail();
}

int pc_truncate(const char* path, off_t size, fuse_file_info* fi) {
    // Opening the control file with O_TRUNC arrives here and has to succeed for a command to be
    // written.
    if (is_control(path))
        return 0;
    if (fi)
        return ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : fail();
    int fd = openat(backing, rel(path).c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        return fail();
    // The error is taken before close, which could overwrite errno.
    int r = ftruncate(fd, size) == 0 ? 0 : fail();
    close(fd);
    return r;
}

int pc_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    int r = fi ? futimens(static_cast<int>(fi->fh), times)
               : utimensat(backing, rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : fail();
}

int pc_open(const char* path, fuse_file_info* fi) {
    if (is_control(path)) {
        // Direct I/O sends each read and write of the control file to the handlers, with no cached
        // status. The handle -1 marks it, as no open descriptor has that value.
        fi->direct_io = 1;
        fi->fh = static_cast<uint64_t>(-1);
        return 0;
    }
    // Creation goes through pc_create, where the keep link is made. Symbolic links are resolved by
    // the kernel through pc_readlink, so one met here is refused, not followed.
    int fd = openat(backing, rel(path).c_str(), (fi->flags & ~O_CREAT) | O_NOFOLLOW);
    if (fd < 0)
        return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int pc_create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (is_control(path))
        return -EEXIST;
    int fd = openat(backing, rel(path).c_str(), fi->flags | O_NOFOLLOW, mode);
    if (fd < 0)
        return fail();
    // The link is needed from birth: pc_fsync reads the file through it, and a cut restores the
    // file from it.
    keep_file(backing, rel(path));
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int pc_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (fi->fh == static_cast<uint64_t>(-1) || is_control(path)) {
        return power.read(buffer, size, offset);
    }
    ssize_t n = pread(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int pc_write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (fi->fh == static_cast<uint64_t>(-1) || is_control(path)) {
        return power.write(buffer, size, all_durable, cut);
    }
    const int fd = static_cast<int>(fi->fh);
    ssize_t n = pwrite(fd, buffer, size, offset);
    if (n < 0)
        return fail();
    struct stat st;
    // The count really written is recorded, not the size asked for. Writes made while the power is
    // off still reach the backing file but are no candidates for tearing.
    if (!power.off() && fstat(fd, &st) == 0)
        last_write = LastWrite{st.st_ino, offset, std::string(buffer, static_cast<size_t>(n))};
    return static_cast<int>(n);
}

int pc_statfs(const char*, struct statvfs* st) {
    return fstatvfs(backing, st) == 0 ? 0 : fail();
}

int pc_release(const char*, fuse_file_info* fi) {
    // The control file has no descriptor behind its handle.
    if (fi->fh != static_cast<uint64_t>(-1))
        close(static_cast<int>(fi->fh));
    return 0;
}

int pc_fsync(const char*, int, fuse_file_info* fi) {
    if (fi->fh == static_cast<uint64_t>(-1))
        return 0;
    // With the power off a flush still reports success and is counted, but the durable record
    // stays as it was.
    if (!power.off()) {
        const int fd = static_cast<int>(fi->fh);
        struct stat st;
        if (fstat(fd, &st) != 0)
            return fail();
        // Read through the kept link: the file may be open for writing only.
        int readable = openat(keep, keep_name(st.st_ino).c_str(), O_RDONLY);
        if (readable < 0)
            return fail();
        // The whole file is recorded, its mode and modification time included, whether fsync or
        // fdatasync was asked for. Nothing is synced to the real disk; the record in memory is
        // what a cut goes by.
        durable.files[st.st_ino] = content_of(readable);
        close(readable);
        // An unflushed write to a different file can still be torn.
        if (last_write && last_write->ino == st.st_ino)
            last_write.reset();
    }
    counted_flush(static_cast<int>(fi->fh));
    return 0;
}

int pc_opendir(const char* path, fuse_file_info* fi) {
    int fd = openat(backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int pc_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    const int directory = static_cast<int>(fi->fh);
    fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    // Passing offset 0 to `fill` hands over the listing in one call. The control file is absent
    // because it has no entry in the backing folder.
    for (const auto& [name, entry] : entries_of(directory)) {
        struct stat st {};
        st.st_ino = entry.ino;
        st.st_mode = entry.type;
        fill(buffer, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS);
    }
    return 0;
}

int pc_releasedir(const char*, fuse_file_info* fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}

int pc_fsyncdir(const char*, int, fuse_file_info* fi) {
    const int directory = static_cast<int>(fi->fh);
    if (!power.off()) {
        struct stat st;
        if (fstat(directory, &st) != 0)
            return fail();
        auto entries = entries_of(directory);
        // A file that is named for the first time and never flushed is
        // there after a cut, empty; a new directory, empty.
        for (const auto& [name, entry] : entries) {
            // A file that has a record keeps it: flushing the folder makes the name durable, not
            // bytes written since the file's own flush.
            if (entry.type == S_IFREG && !durable.files.count(entry.ino)) {
                struct stat file;
                fstatat(directory, name.c_str(), &file, AT_SYMLINK_NOFOLLOW);
                durable.files[entry.ino] =
                    Content{"", static_cast<mode_t>(file.st_mode & 07777), file.st_mtim};
            }
            // A directory known already keeps its own flushed names, so one that was renamed here
            // does not come back empty.
            if (entry.type == S_IFDIR && !durable.directories.count(entry.ino))
                durable.directories[entry.ino] = {};
        }
        // The names are replaced as a whole, so deletions and the old halves of renames within
        // this folder become durable too.
        durable.directories[st.st_ino] = entries;
    }
    counted_flush(static_cast<int>(fi->fh));
    return 0;
}

int pc_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    return fallocate(static_cast<int>(fi->fh), mode, offset, length) == 0 ? 0 : fail();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: powercut_fs BACKING MOUNTPOINT [FUSE options]\n");
        return 2;
    }
    std::string folder = argv[1];
    // "back/" would otherwise put the keep folder inside the backing folder, as "back/.keep". A
    // lone "/" is left as it is.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    backing = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string keep_folder = folder + ".keep";
    // The result is not checked because the folder may exist from an earlier run; the open below
    // tells whether it can be used.
    mkdir(keep_folder.c_str(), 0700);
    keep = open(keep_folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (backing < 0 || keep < 0) {
        std::perror("powercut_fs");
        return 2;
    }
    // Both descriptors must be open by now. What the backing folder holds before the mount counts
    // as durable, and its files get their keep links.
    all_durable();
    tracing = std::getenv("POWERCUT_TRACE") != nullptr;

    fuse_operations ops{};
    ops.init = pc_init;
    ops.getattr = pc_getattr;
    ops.readlink = pc_readlink;
    ops.mkdir = pc_mkdir;
    ops.unlink = pc_unlink;
    ops.rmdir = pc_rmdir;
    ops.symlink = pc_symlink;
    ops.rename = pc_rename;
    ops.link = pc_link;
    ops.chmod = pc_chmod;
    ops.chown = pc_chown;
    ops.truncate = pc_truncate;
    ops.utimens = pc_utimens;
    ops.open = pc_open;
    ops.create = pc_create;
    ops.read = pc_read;
    ops.write = pc_write;
    ops.statfs = pc_statfs;
    ops.release = pc_release;
    ops.fsync = pc_fsync;
    ops.opendir = pc_opendir;
    ops.readdir = pc_readdir;
    ops.releasedir = pc_releasedir;
    ops.fsyncdir = pc_fsyncdir;
    ops.fallocate = pc_fallocate;

    // One request at a time: the durable state needs no lock.
    std::vector<char*> args{argv[0], argv[2], const_cast<char*>("-s"), const_cast<char*>("-f")};
    // Further options come after the fixed ones and are passed to FUSE as they are.
    for (int i = 3; i < argc; ++i)
        args.push_back(argv[i]);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
