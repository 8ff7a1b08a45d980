/*
 * Gives a test a folder on the kind of file system it asks for, or the reason it cannot have one.
 * The constructor makes the folder and mounts over it where needed; a failure is kept as text
 * rather than thrown, so the caller must look at it before using the folder. The destructor
 * unmounts only what was mounted.
 */
#include "file_system_scratch.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vek::test {
namespace {

// The first line a failed command said, for the reason a test skips.
std::string said(const RunResult& result) {
    // Without a line end, find gives npos and substr then keeps the whole text.
    std::string text = result.err.empty() ? result.out : result.err;
    const std::size_t end = text.find('\n');
    return text.substr(0, end);
}

} // namespace

std::string name_of(FileSystem kind) {
    switch (kind) {
    case FileSystem::plain:
        return "plain";
    case FileSystem::tmpfs:
        return "tmpfs";
    case FileSystem::no_births:
        return "no_births";
    }
    return "?";
}

FileSystemScratch::FileSystemScratch(FileSystem kind, std::int64_t size) : kind_(kind) {
    path_ = dir_ / "fs";
    make_dir(path_);
    // No reason and no mount: the plain folder is ready as it is.
    if (kind == FileSystem::plain)
        return;
    if (on_windows())
        why_not_ = "the Windows programs run on the plain folder only (wine keeps no births "
                   "on any)";
    else if (geteuid() != 0)
        why_not_ = "mounting needs root";
    else
        mount_it(size);
}

void FileSystemScratch::mount_it(std::int64_t size) {
    const std::string bytes = std::to_string(size);
    if (kind_ == FileSystem::tmpfs) {
        RunResult mounted =
            run("mount", {"-t", "tmpfs", "-o", "size=" + bytes + ",mode=0755", "tmpfs", path_});
        if (mounted.exit_status != 0) {
            why_not_ = "no tmpfs may be mounted here: " + said(mounted);
            return;
        }
        mounted_ = true;
        return;
    }
    // A sparse image: only what the file system writes takes room.
    const std::string image = dir_ / "image";
    RunResult made = run("truncate", {"-s", bytes, image});
    // Runs only if the image was made; sharing one result lets the check below cover both
    // commands.
    if (made.exit_status == 0)
        made = run("mkfs.ext4", {"-q", "-F", "-I", "128", "-E", "nodiscard", image});
    if (made.exit_status != 0) {
        why_not_ = "no ext4 image may be made here: " + said(made);
        return;
    }
    RunResult mounted = run("mount", {"-t", "ext4", "-o", "loop", image, path_});
    if (mounted.exit_status != 0) {
        why_not_ = "the ext4 image may not be mounted on a loop device here: " + said(mounted);
        return;
    }
    // Set before the probe, so the destructor unmounts whatever the probe finds.
    mounted_ = true;
    // What the tests on it rely on: a file made there tells no birth.
    write_file(path_ + "/.probe", "");
    // stat prints 0 for %W when the birth is unknown.
    RunResult birth = run("stat", {"-c", "%W", path_ + "/.probe"});
    unlink((path_ + "/.probe").c_str());
    if (birth.out != "0\n")
        ADD_FAILURE() << "an ext4 of 128-byte inodes tells a birth: " << birth.out;
}

FileSystemScratch::~FileSystemScratch() {
    // The unmounting must come first: dir_, which holds the mount point and the image, is
    // destroyed after this body.
    if (!mounted_)
        return;
    // Whatever a failed test left open there, the folder goes.
    if (run("umount", {path_}).exit_status != 0)
        run("umount", {"-l", path_});
}

std::vector<std::string> FileSystemScratch::own_entries() const {
    if (kind_ == FileSystem::no_births)
        return {"lost+found"};
    return {};
}

} // namespace vek::test
