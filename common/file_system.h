// The file system, behind one narrow layer: the programs' file and directory
// calls are made here, in one twin per platform. A Directory is opened once
// from a host path the operator chose (links in that path are followed);
// every name inside it is one entry of it, opened relative to it and never
// through a symbolic link, so whatever is planted under a name can only ever
// be that entry.
//
// Names given to a Directory are entry names exactly as the file system
// holds them. The DOS rules (case, hidden names) sit above, in dos_file.h.
// Failures throw DosError with the condition's words.
#pragma once

#include "dos_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// What identifies one state of a file's content: a changed file differs.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0; // nanoseconds from 1970, as changed_ns
    std::int64_t changed_ns = 0;
    // When the file was made; 0 where the file system does not tell. A file
    // deleted and another made may share an inode number, never a birth.
    std::int64_t born_ns = 0;
    // A fingerprint of the handle the file system gives the file, which
    // holds the inode's generation: it changes when the inode is given to
    // a new file. 0 where the file system gives no handle.
    std::uint64_t generation = 0;
    bool operator==(const FileIdentity&) const = default;
    // Whether both may be one file: one inode of one device, with no birth
    // or generation known on both sides that differs. Only while the file
    // is held open, or within one step, does that make them one file: an
    // inode freed may be given to the next file made, and where neither is
    // known that file passes too.
    bool same_file(const FileIdentity& other) const {
        return device == other.device && inode == other.inode &&
               (born_ns == 0 || other.born_ns == 0 || born_ns == other.born_ns) &&
               (generation == 0 || other.generation == 0 || generation == other.generation);
    }
    // Whether both are proved to be one file across any time between: one
    // inode, and one birth or one generation of it wherever both sides know
    // one. Where neither is known on both sides nothing is proved.
    bool proved_same_file(const FileIdentity& other) const {
        const bool births = born_ns != 0 && other.born_ns != 0;
        const bool generations = generation != 0 && other.generation != 0;
        return same_file(other) && (births || generations);
    }
    // Whether anything tells this file from a later one under its inode.
    bool provable() const { return born_ns != 0 || generation != 0; }
};

// How long a run waits for a lock that another process holds before it
// gives up and says so: whoever holds it, a night never hangs.
inline constexpr std::chrono::seconds lock_wait_limit{120};

// Tries `attempt` until it succeeds or `limit` has passed; whether it did.
bool keep_trying(const std::function<bool()>& attempt, std::chrono::milliseconds limit);

// A directory refused because someone other than root or this user could
// change where its path leads (run as root only): a directory on the way
// that another may write, or a link on the way that another owns.
class UnsafeWayError : public DosError {
  public:
    explicit UnsafeWayError(std::string why)
        : DosError(DosErrorCode::permission_denied), why_(std::move(why)) {}
    // Which directory or link on the way, and whose it is.
    const std::string& why() const { return why_; }

  private:
    std::string why_;
};

// What became of a file to be removed unless another process holds it open.
enum class Removal {
    removed,
    held_open, // another process has it open, or the system cannot tell
    changed,   // it is no longer the file expected
    refused,   // read-only, a link, or anything but a regular file
};

// A regular file with more than one hard link counts as a link: another of
// its names may be outside the directory.
enum class EntryKind { missing, regular, directory, link, other };

// An entry as it stands, its link not followed.
struct EntryStatus {
    EntryKind kind = EntryKind::missing;
    bool read_only = false; // the owner may not write it
    FileIdentity identity;
    // Another user than root and the running one made it, in a folder that
    // others than its owner may write, and that user does not own the
    // folder: it may have been planted there, and nothing of ours goes into
    // it. Never where files carry no owner we check.
    bool theirs = false;
    // Its permission bits (of a Unix mode, 07777 at most); none where the
    // system keeps no such mode.
    std::optional<std::uint32_t> permissions;
};

// Who may read a file that is made new.
enum class NewFileAccess {
    shared,     // as the process's file-creation mask allows, never writable by all
    owner_only, // a note of our own
};

// Whether a file put in place whole must outlast a crash. One that need not
// is flushed neither itself nor its directory: after a crash the name may
// hold the earlier file, none, or one cut short, so its reader must take
// what it finds for a hint only. One that lasts once the directory is
// flushed is flushed itself, but its name is left to a flush of the same
// directory that its writer makes before anything depends on it: until
// then a crash leaves the earlier file or the new one, whole.
enum class Durability {
    lasting,
    lasting_once_the_directory_is_flushed,
    may_be_lost,
};

// An open file, closed when it goes.
class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return native_ != closed; }
    // Closes without a word; for a file only read.
    void close();
    // Closes and reports a failure to finish writing it.
    void close_checked();

    FileIdentity identity() const;
    std::int64_t length() const;

    // Reads at the file's position; 0 at its end.
    std::size_t read_some(void* buffer, std::size_t size);
    // Reads what there is of `size` bytes at `offset`, fewer only where the
    // file ends.
    std::size_t read_at(void* buffer, std::size_t size, std::int64_t offset) const;
    // Says `size` bytes at `offset` will be read soon, so that the system
    // may read them ahead, several pieces at once; a hint only, never fails.
    void will_read(std::int64_t offset, std::int64_t size) const;
    // Reads all of `size` bytes at `offset`; false when the file ends first.
    bool read_exactly_at(void* buffer, std::size_t size, std::int64_t offset) const {
        return read_at(buffer, size, offset) == size;
    }
    // Writes all of `size` bytes at `offset`.
    void write_all_at(const void* data, std::size_t size, std::int64_t offset);
    // Copies everything from this file's position on into `target` from
    // `offset`, starting the disk writing behind the copy; gives the offset
    // after the last byte written.
    std::int64_t copy_rest_to(File& target, std::int64_t offset);
    // Copies `count` bytes from `from` into `target` at `at`; fails as
    // "Device I/O error" when this file ends first.
    void copy_range_to(File& target, std::int64_t from, std::int64_t count, std::int64_t at) const;
    // Flushes the file's content to disk.
    void flush();
    // Lets the system forget what it holds cached of the file from about
    // `offset` on, read and unchanged: pages about to be written over are
    // then made anew at the size written, not dirtied whole as one large
    // piece of cache that reaches in front of the write.
    void forget_cached_from(std::int64_t offset);
    void truncate(std::int64_t length);
    // Gives this file who may read and write `other`, as `other` has it,
    // but never a set-id or sticky bit, and never writing for everyone.
    void take_permissions_of(const File& other);
    // Takes from this file what `other` denies its group and everyone else,
    // so that a file holding `other`'s bytes is never read more widely than
    // `other`; never widens it, and leaves no set-id or sticky bit and no
    // writing for everyone. The owner's own access stays: a history or an
    // archive must stay writable by the one who writes it.
    void narrow_permissions_to(const File& other);
    // Gives this file the owner and group of `other`, so that a replacement
    // made by root stays its owner's. A user who is not root cannot give a
    // file away: it stays theirs, with `other`'s group where they are in it.
    void take_owner_of(const File& other);
    // Holds this file against every other holder until it is closed, when
    // no other holds it now; whether it does.
    bool try_lock();

  private:
    friend class Directory;
    static constexpr std::intptr_t closed = -1;
    explicit File(std::intptr_t native) : native_(native) {}
    std::intptr_t native_ = closed;
};

class Directory {
  public:
    Directory() = default;
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    // The directory at `host_path`, "" being the current one; the path is
    // followed as written, links included. "Path not found" when it names no
    // directory.
    static Directory open(const std::string& host_path);
    // The same directory, where the program runs as root only when no one
    // else could change where the path leads: no directory on the way that
    // another user may write (one with the sticky bit, as /tmp, is enough
    // where the entry on the way is root's), no link on the way that
    // another user owns. Each step is checked on the directory it is taken
    // from, so the path cannot be swapped between the check and the open.
    // Throws UnsafeWayError, or DosError as open() does.
    static Directory open_on_safe_way(const std::string& host_path);
    // Where a run that is root keeps its locks: a directory that only root
    // may change (/run/vek), made when missing. Nothing where the program
    // does not run as root, or no such directory can be had.
    static std::optional<Directory> private_lock_directory();

    bool is_open() const { return native_ != closed; }
    // The path it was opened by, "" or ending in "/".
    const std::string& path() const { return path_; }
    // Where it is, as an absolute path free of links, "." and "..", ending
    // in "/": one directory has one such name however it was opened.
    const std::string& absolute_path() const { return absolute_path_; }

    // The directory's own device and inode.
    FileIdentity identity() const;
    // The names of its entries, "." and ".." left out, in byte order.
    std::vector<std::string> list() const;
    EntryStatus status(std::string_view name) const;

    // A regular file for reading; anything else under the name, a link
    // included, is "File not found". Never waits on a FIFO.
    File open_for_reading(std::string_view name) const;
    // A note of our own for reading: as open_for_reading(), and made by the
    // running user or root. Another user's file under the name, one planted
    // where others may write, is "File not found" too: what it says would be
    // believed. Where files carry no owner we check, any regular file.
    File open_own_for_reading(std::string_view name) const;
    // A regular file for writing in place (and reading back) that its owner
    // may write; a link, a directory, a file that is theirs (EntryStatus) or
    // anything else under the name is refused ("Path/File access error"), a
    // missing one is "File not found".
    File open_for_writing(std::string_view name) const;
    // A file made under a name that is free, never through a link: anything
    // already there is "Path/File access error". Where files carry a hidden
    // attribute, one made under a name beginning with "." gets it.
    File create_new(std::string_view name, NewFileAccess access) const;
    // Deletes a regular file that its owner may write; a link or anything
    // else is refused and stays.
    void remove_file(std::string_view name) const;
    // Deletes the regular file `name` only while no other process holds it
    // open and it is still `expected`: a writer that opens it meanwhile
    // keeps it (it is renamed to removing_name() while it is checked, and
    // back when a writer came). Never throws for the file itself.
    Removal remove_unless_open(std::string_view name, const FileIdentity& expected) const;
    // Removes a note of our own: the entry itself, a link included (the link,
    // never what it points to), and what a stopped replace_whole of it left;
    // a directory stays. A missing entry is no failure.
    void remove_note(std::string_view name) const;
    // Renames one entry over another inside this directory; one that leaves
    // a name beginning with "." for another loses the hidden attribute.
    void rename(std::string_view from, std::string_view to) const;
    // Renames an entry to a name that is free; anything under `to` stays
    // and the rename is refused ("Path/File access error").
    void rename_to_free_name(std::string_view from, std::string_view to) const;
    // Puts a small file in place whole: written under a fresh hidden name,
    // flushed, renamed over `name` and the directory flushed, so a reader
    // finds the earlier file or the new one, never a part; where it
    // `may_be_lost`, neither it nor the directory is flushed. A regular file
    // under the name keeps its permissions; a read-only one, a link or
    // anything else is refused and stays. A shared file also keeps its
    // owner and group (take_owner_of); a note of our own is the running
    // user's. What a stopped replacement of the same name left is removed
    // first.
    void replace_whole(std::string_view name, std::string_view content, NewFileAccess access,
                       Durability durability = Durability::lasting) const;
    // Makes the entries created, renamed or removed here last a crash.
    void flush() const;
    // Holds this directory against a second run while it stays open, when
    // no other run holds it now; whether it does.
    bool try_lock() const;
    // The bytes that a program not run as root may still write on the
    // directory's file system: what is left beside the reserve kept for root.
    std::uint64_t space_for_users() const;

  private:
    // The directory whose handle `native` was just opened by `host_path`,
    // with its paths as path() and absolute_path() give them.
    static Directory adopt(std::intptr_t native, const std::string& host_path);
    void remove_passing_files(const std::string& name) const;
    static constexpr std::intptr_t closed = -1;
    std::intptr_t native_ = closed;
    std::string path_;
    std::string absolute_path_;
    // Where the directory itself cannot be locked, a hidden file in it is.
    mutable std::intptr_t lock_native_ = closed;
};

// The hidden name a file has while remove_unless_open() checks it.
std::string removing_name(std::string_view name);
// The name whose hidden name `hidden` is, if it is one.
std::optional<std::string> name_behind_removing(std::string_view hidden);

// A replacement of `name` is written under a passing name beside it: "."
// NAME "." and a suffix of passing_suffix_length letters or digits, fresh
// for each replace_whole(). What a stopped replacement left is every such
// name, which replace_whole() and remove_note() remove with the file; a
// file of the caller's own written the same way (a record renamed into
// place) takes a passing name with a suffix of its own, and goes with them.
inline constexpr std::size_t passing_suffix_length = 6;
std::string passing_name(std::string_view name, std::string_view suffix);
bool is_passing_name(std::string_view found, std::string_view name);

// The names in the directory at a host path, in byte order; empty when it
// cannot be listed.
std::vector<std::string> list_directory(const std::string& host_path);

// Whether a host path, links followed, names a regular file that this
// process may start.
bool is_program_file(const std::string& host_path);

} // namespace vek
