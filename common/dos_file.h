// The few file operations the programs need, with DOS rules: only regular,
// non-hidden files are files, and a read-only file refuses deletion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vek {

// An open file descriptor, closed when it goes.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release();
    void close();

  private:
    int fd_ = -1;
};

// Opens a file for reading. A directory, FIFO, device or socket under the
// name, a hidden file or a name that cannot exist here is "File not found";
// the open never waits on a FIFO. Throws DosError.
FileHandle open_for_reading(std::string_view dos_name);

// The length in bytes of an open file. Throws DosError.
std::int64_t file_length(const FileHandle& file);

// Deletes a regular, non-hidden file whose owner write bit is set; anything
// else fails and stays. Throws DosError.
void delete_file(std::string_view dos_name);

// What identifies one state of a file's content: a changed file differs.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular, non-hidden file; throws DosError otherwise.
FileIdentity identify_file(std::string_view dos_name);

// Replaces the file at the host path `path` with one that holds `content`:
// written whole to a hidden file beside it, flushed, then renamed over it, so
// a failure leaves the earlier file as it was. A missing directory is "Path
// not found"; anything but a writable regular file under the name is a
// "Path/File access error". Throws DosError.
void replace_file(const std::string& path, std::string_view content);

} // namespace vek
