// A scratch folder on a file system of the test's choosing: the temp
// folder's own, a tmpfs, or an ext4 of 128-byte inodes, which keep no
// birth times (only the inode's generation tells a file from the next one
// given its inode), on a loop device. Mounted ones are unmounted and their
// images removed when it goes, whatever the test did.
#pragma once

#include "test_support.h"

#include <cstdint>
#include <string>

namespace vek::test {

enum class FileSystem { plain, tmpfs, no_births };

// "plain", "tmpfs", "no_births": for test names and traces.
std::string name_of(FileSystem kind);

class FileSystemScratch {
  public:
    // `size`: the bytes the mounted file system holds (tmpfs: its limit;
    // ext4: its image), ignored for the plain one.
    explicit FileSystemScratch(FileSystem kind, std::int64_t size = std::int64_t{64} << 20);
    ~FileSystemScratch();
    FileSystemScratch(const FileSystemScratch&) = delete;
    FileSystemScratch& operator=(const FileSystemScratch&) = delete;

    // Why it cannot be had here (not root, no loop device, mount refused,
    // the Windows programs under test); empty when it is there.
    const std::string& why_not() const { return why_not_; }
    FileSystem kind() const { return kind_; }
    // The folder: the file system's root, or a fresh folder for the plain one.
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
    // What the file system itself keeps in its root (ext4: lost+found).
    std::vector<std::string> own_entries() const;

  private:
    void mount_it(std::int64_t size);

    FileSystem kind_;
    ScratchDir dir_; // the mount point and the image
    std::string path_;
    std::string why_not_;
    bool mounted_ = false;
};

// Skips the test where the scratch folder cannot be had, saying why.
#define VEK_NEEDS(scratch)                                                                         \
    do {                                                                                           \
        if (!(scratch).why_not().empty())                                                          \
            GTEST_SKIP() << name_of((scratch).kind()) << ": " << (scratch).why_not();              \
    } while (false)

} // namespace vek::test
