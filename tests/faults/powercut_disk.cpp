// A disk for the tests that loses power on demand: one file, MOUNTPOINT/disk,
// over a backing image, to be put under a loop device and a real file system.
// Every write lands in the image at once, and the bytes it wrote over are
// kept in an undo log until the next fsync or fdatasync of the disk, which
// is what the loop device turns the file system's flushes (its journal's
// commits) into. A cut puts the undo log back: the image holds only what the
// flushes made durable, as a disk's platters would after the power went.
//
//   powercut_disk IMAGE MOUNTPOINT [FUSE options]
//
// The disk is opened with direct I/O, so that nothing is cached in front of
// what the image holds. The control file MOUNTPOINT/.powercut works its
// power switch (power_switch.h); a cut puts the image back to the durable
// state.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include "power_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr off_t sector = 512;
constexpr uint64_t control_handle = 1;
constexpr uint64_t disk_handle = 2;

int image = -1;
off_t image_size = 0;
// The durable bytes of each sector written since the last flush.
std::map<off_t, std::string> undo;
PowerSwitch power;
bool tracing = false;

struct LastWrite {
    off_t offset = 0;
    std::string bytes;
};
std::optional<LastWrite> last_write;

bool put_at(off_t at, const char* bytes, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(image, bytes + done, size - done, at + static_cast<off_t>(done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void keep_undo(off_t offset, size_t size) {
    const off_t end = offset + static_cast<off_t>(size);
    for (off_t s = offset / sector * sector; s < end; s += sector) {
        if (undo.count(s))
            continue;
        std::string old(sector, '\0');
        ssize_t n = pread(image, old.data(), old.size(), s);
        old.resize(n > 0 ? static_cast<size_t>(n) : 0);
        undo[s] = old;
    }
}

void all_durable() {
    undo.clear();
    last_write.reset();
    power.reset();
}

void cut(bool torn) {
    for (const auto& [at, bytes] : undo)
        if (!put_at(at, bytes.data(), bytes.size()))
            std::fprintf(stderr, "powercut_disk: sector %lld not put back\n",
                         static_cast<long long>(at / sector));
    if (torn && last_write && !last_write->bytes.empty()) {
        const off_t start = last_write->offset;
        const off_t end = start + static_cast<off_t>(last_write->bytes.size());
        const off_t last_sector = std::max(start, (end - 1) / sector * sector);
        const off_t torn_end = last_sector + std::max<off_t>(1, (end - last_sector) / 2);
        put_at(start, last_write->bytes.data(), static_cast<size_t>(torn_end - start));
    }
    fdatasync(image);
    all_durable();
}

void* pd_init(fuse_conn_info*, fuse_config* config) {
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int pd_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (std::strcmp(path, "/disk") == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = image_size;
    } else if (std::strcmp(path, "/.powercut") == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int pd_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    for (const char* name : {".", "..", "disk"})
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int pd_open(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, "/disk") == 0)
        fi->fh = disk_handle;
    else if (std::strcmp(path, "/.powercut") == 0)
        fi->fh = control_handle;
    else
        return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

int pd_truncate(const char* path, off_t, fuse_file_info*) {
    // The control file is written with O_TRUNC; the disk keeps its size.
    return std::strcmp(path, "/.powercut") == 0 ? 0 : -EPERM;
}

int pd_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (fi->fh == control_handle) {
        return power.read(buffer, size, offset);
    }
    ssize_t n = pread(image, buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int pd_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (fi->fh == control_handle) {
        return power.write(buffer, size, all_durable, cut);
    }
    if (offset + static_cast<off_t>(size) > image_size)
        return -ENOSPC;
    keep_undo(offset, size);
    if (!put_at(offset, buffer, size))
        return -EIO;
    // What lands after the power went is no write of the disk's.
    if (!power.off())
        last_write = LastWrite{offset, std::string(buffer, size)};
    return static_cast<int>(size);
}

int pd_fsync(const char*, int, fuse_file_info* fi) {
    if (fi->fh != disk_handle)
        return 0;
    if (tracing) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::fprintf(stderr, "%lld.%06ld flush %ld%s: %zu sectors\n",
                     static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, power.flushes() + 1,
                     power.off() ? " (frozen)" : "", undo.size());
    }
    if (!power.off()) {
        fdatasync(image);
        undo.clear();
        last_write.reset();
    }
    power.count_flush();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: powercut_disk IMAGE MOUNTPOINT [FUSE options]\n");
        return 2;
    }
    image = open(argv[1], O_RDWR);
    struct stat st;
    if (image < 0 || fstat(image, &st) != 0) {
        std::perror("powercut_disk");
        return 2;
    }
    image_size = st.st_size;
    tracing = std::getenv("POWERCUT_TRACE") != nullptr;

    fuse_operations ops{};
    ops.init = pd_init;
    ops.getattr = pd_getattr;
    ops.readdir = pd_readdir;
    ops.open = pd_open;
    ops.truncate = pd_truncate;
    ops.read = pd_read;
    ops.write = pd_write;
    ops.fsync = pd_fsync;

    // One request at a time: the undo log needs no lock.
    std::vector<char*> args{argv[0], argv[2], const_cast<char*>("-s"), const_cast<char*>("-f")};
    for (int i = 3; i < argc; ++i)
        args.push_back(argv[i]);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
