// The file-system layer: a directory opened once, its entries reached only
// as themselves, and the whole-file replacement.
#include "dos_error.h"
#include "file_system.h"
#include "pending_file.h"
#include "test_support.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vek;
using vek::test::ScratchDir;

namespace {

// Runs the action and gives back the message of the DosError it throws, or an empty string when it
// throws none. One comparison thus checks both that a call fails and with which words, and a call
// that wrongly succeeds shows up as "" against the expected message. Exceptions of other types are
// not caught here.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const DosError& error) {
        return error.what();
    }
    return "";
}

} // namespace

// Four kinds of entry are each put through five operations. Reading and removing report such an
// entry as absent, while writing, creating and replacing report an access error, since the name is
// already taken.
TEST(Directory, EntriesThatAreNotRegularFilesAreNeitherReadNorWrittenNorDeleted) {
    ScratchDir dir;
    test::make_dir(dir / "d");
    test::write_file(dir / "outside", "outside\n");
    std::filesystem::create_symlink(dir / "outside", dir / "d/link");
    // The target must not exist: an open that followed this link and was allowed to create would
    // make "nowhere", which the check after the loop would then find.
    std::filesystem::create_symlink(dir / "nowhere", dir / "d/dangling");
    // A plain blocking open of a fifo for reading waits for a writer. None ever comes here, so
    // code that opened it that way would hang the test.
    mkfifo((dir / "d/fifo").c_str(), 0644);
    test::make_dir(dir / "d/sub");
    Directory d = Directory::open(dir / "d");
    struct {
        const char* name;
        EntryKind kind;
    } cases[] = {{"link", EntryKind::link},
                 {"dangling", EntryKind::link},
                 {"fifo", EntryKind::other},
                 {"sub", EntryKind::directory}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.status(c.name).kind, c.kind);
        EXPECT_EQ(error_of([&] { d.open_for_reading(c.name); }), "File not found");
        EXPECT_EQ(error_of([&] { d.open_for_writing(c.name); }), "Path/File access error");
        EXPECT_EQ(error_of([&] { d.create_new(c.name, NewFileAccess::shared); }),
                  "Path/File access error");
        EXPECT_EQ(error_of([&] { d.remove_file(c.name); }), "File not found");
        EXPECT_EQ(error_of([&] { d.replace_whole(c.name, "new", NewFileAccess::shared); }),
                  "Path/File access error");
    }
    // These checks come after the whole loop, so they cover all the operations together: the
    // link's target kept its bytes, the dangling link's target was not made, and the four entries
    // are still there with nothing added.
    EXPECT_EQ(test::read_file(dir / "outside"), "outside\n");
    EXPECT_FALSE(test::exists(dir / "nowhere"));
    EXPECT_EQ(test::list_dir(dir / "d"),
              (std::vector<std::string>{"dangling", "fifo", "link", "sub"}));
}

TEST(Directory, NamesReachNoOtherDirectory) {
    ScratchDir dir;
    test::make_dir(dir / "d");
    test::write_file(dir / "outside", "outside\n");
    Directory d = Directory::open(dir / "d");
    // The last name is given with its length because a string built from the bare literal would
    // end at the zero byte and test the harmless name "a" instead.
    for (const std::string& name :
         std::vector<std::string>{"../outside", "..", ".", "", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of([&] { d.open_for_reading(name); }), "Bad file name");
        EXPECT_EQ(error_of([&] { d.remove_file(name); }), "Bad file name");
    }
    EXPECT_EQ(test::read_file(dir / "outside"), "outside\n");
}

// The directory stays the one opened, whatever is done to its path later.
TEST(Directory, StaysTheOneOpenedWhenItsPathIsSwapped) {
    ScratchDir dir;
    test::make_dir(dir / "d");
    test::make_dir(dir / "other");
    Directory d = Directory::open(dir / "d");
    // The opened directory now stands under "moved", and its old path is a link to "other". A
    // lookup by path would put the new file into "other", so finding it in "moved" shows that the
    // open directory itself was used.
    ASSERT_EQ(rename((dir / "d").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(symlink((dir / "other").c_str(), (dir / "d").c_str()), 0);
    File made = d.create_new("f", NewFileAccess::shared);
    made.write_all_at("x", 1, 0);
    made.close_checked();
    EXPECT_EQ(test::read_file(dir / "moved/f"), "x");
    EXPECT_TRUE(test::list_dir(dir / "other").empty());
}

// The access argument decides the mode only where no file stands under the name yet. The first
// call makes the note 0600; the second passes the same argument but keeps the 0640 set in between.
TEST(Directory, ReplaceWholeLeavesOnlyTheNewFileAndKeepsItsPermissions) {
    ScratchDir dir;
    Directory d = Directory::open(dir.path());
    d.replace_whole("note", "first", NewFileAccess::owner_only);
    struct stat st;
    ASSERT_EQ(stat((dir / "note").c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    chmod((dir / "note").c_str(), 0640);
    // What a replacement stopped by a crash left beside it goes too.
    test::write_file(dir / ".note.Ab12Cd", "half");
    d.replace_whole("note", "second", NewFileAccess::owner_only);
    EXPECT_EQ(test::read_file(dir / "note"), "second");
    ASSERT_EQ(stat((dir / "note").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"note"});

    // The directory can still be written, so a rename over the note could succeed. The replacement
    // must be refused all the same, because the note itself has no write bit, and the old content
    // must remain.
    chmod((dir / "note").c_str(), 0440);
    EXPECT_EQ(error_of([&] { d.replace_whole("note", "third", NewFileAccess::shared); }),
              "Path/File access error");
    EXPECT_EQ(test::read_file(dir / "note"), "second");
}

// The leftover's name has two dots at its start because the passing name is a dot, the note's own
// name, another dot and six characters. The empty listing at the end shows that both the link and
// the leftover went.
TEST(Directory, RemoveNoteTakesALinkNeverItsTarget) {
    ScratchDir dir;
    test::make_dir(dir / "d");
    test::write_file(dir / "outside", "outside\n");
    std::filesystem::create_symlink(dir / "outside", dir / "d/.note");
    test::write_file(dir / "d/..note.xYz123", "left by a crash");
    Directory d = Directory::open(dir / "d");
    d.remove_note(".note");
    d.remove_note(".note"); // gone already: no failure
    EXPECT_TRUE(test::list_dir(dir / "d").empty());
    EXPECT_EQ(test::read_file(dir / "outside"), "outside\n");
}

TEST(Directory, OpenRefusesWhatIsNoDirectoryAndFollowsALinkedOne) {
    ScratchDir dir;
    test::write_file(dir / "plain", "x");
    test::make_dir(dir / "real");
    std::filesystem::create_symlink(dir / "real", dir / "linked");
    // A plain file and a missing path are reported with the same words.
    EXPECT_EQ(error_of([&] { Directory::open(dir / "plain"); }), "Path not found");
    EXPECT_EQ(error_of([&] { Directory::open(dir / "missing"); }), "Path not found");
    Directory linked = Directory::open(dir / "linked");
    // The path keeps the name it was opened by, with a slash added at its end, while the absolute
    // path has its links resolved.
    EXPECT_EQ(linked.path(), dir / "linked/");
    // The expected value is resolved as well, since the scratch directory may itself lie behind a
    // link.
    char real[4096];
    ASSERT_NE(realpath((dir / "real").c_str(), real), nullptr);
    EXPECT_EQ(linked.absolute_path(), std::string(real) + "/");
}

TEST(File, CopyRestAppendsBehindTheOffsetAndTruncateTakesItBack) {
    ScratchDir dir;
    test::write_file(dir / "source", "abcdef");
    test::write_file(dir / "target", "123");
    Directory d = Directory::open(dir.path());
    File source = d.open_for_reading("source");
    File target = d.open_for_writing("target");
    // The result is where the target now ends, not how much was copied: 6 bytes put at offset 3
    // give 9.
    EXPECT_EQ(source.copy_rest_to(target, 3), 9);
    target.flush();
    EXPECT_EQ(test::read_file(dir / "target"), "123abcdef");
    target.truncate(3);
    EXPECT_EQ(target.length(), 3);
    char buffer[3];
    EXPECT_TRUE(target.read_exactly_at(buffer, 3, 0));
    EXPECT_EQ(std::string(buffer, 3), "123");
    // From offset 1 only two of the three bytes are left, so an exact read of three gives false
    // instead of a short result.
    EXPECT_FALSE(target.read_exactly_at(buffer, 3, 1));
}

TEST(File, ReadAtGivesWhatThereIsUpToTheEnd) {
    ScratchDir dir;
    test::write_file(dir / "file", "0123456789");
    Directory d = Directory::open(dir.path());
    File file = d.open_for_reading("file");
    // Eight bytes asked for at offset 7 of ten give the three that are left. An offset at the end
    // or past it gives no bytes and is no error.
    struct {
        std::int64_t offset;
        std::size_t size;
        std::string expected;
    } cases[] = {{0, 4, "0123"}, {7, 8, "789"}, {10, 4, ""}, {12, 4, ""}, {3, 0, ""}};
    for (const auto& c : cases) {
        char buffer[16] = {};
        std::size_t got = file.read_at(buffer, c.size, c.offset);
        EXPECT_EQ(std::string(buffer, got), c.expected) << c.offset << "+" << c.size;
    }
    // A positioned read leaves the file's own position where it was.
    char some[3];
    // This read goes by the file's own position, which must still be 0 after the five reads above.
    ASSERT_EQ(file.read_some(some, 3), 3u);
    EXPECT_EQ(std::string(some, 3), "012");
}

// A file planted with set-id bits or open to every writer lends neither to
// a file made in its place.
TEST(File, TakePermissionsOfGivesTheOthersModeBitsButNoSetIdStickyOrWorldWrite) {
    // The expected mode is the planted one with only the bits of 0775 left: 06777 loses its set-id
    // bits and the write bit for others and becomes 0775, 01644 loses the sticky bit, and 0666
    // becomes 0664.
    struct {
        mode_t planted;
        mode_t made;
    } cases[] = {{0640, 0640}, {0600, 0600}, {06777, 0775}, {01644, 0644}, {0666, 0664}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted);
        ScratchDir dir;
        test::write_file(dir / "old", "old");
        ASSERT_EQ(chmod((dir / "old").c_str(), c.planted), 0);
        Directory d = Directory::open(dir.path());
        // The new file starts out closed to group and others, so the wider modes expected below
        // can only have come from the old file.
        File made = d.create_new("new", NewFileAccess::owner_only);
        made.take_permissions_of(d.open_for_reading("old"));
        struct stat st;
        ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.made);
        // A note replaced in place keeps no more of the old file's bits.
        d.replace_whole("old", "new", NewFileAccess::shared);
        ASSERT_EQ(stat((dir / "old").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.made);
    }
}

// Root writing the mailer's file: a replacement stays the mailer's, a note
// of the run's own stays the run's.
TEST(Directory, ReplaceWholeKeepsASharedFilesOwnerAndGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes root";
    // chown takes a bare number, so no user with this id has to exist.
    constexpr uid_t mailer = 65534;
    struct {
        NewFileAccess access;
        uid_t owner;
    } cases[] = {{NewFileAccess::shared, mailer}, {NewFileAccess::owner_only, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        ScratchDir dir;
        test::write_file(dir / "vek.cfg", "old");
        ASSERT_EQ(chown((dir / "vek.cfg").c_str(), mailer, mailer), 0);
        ASSERT_EQ(chmod((dir / "vek.cfg").c_str(), 0640), 0);
        Directory::open(dir.path()).replace_whole("vek.cfg", "new", c.access);
        struct stat st;
        ASSERT_EQ(stat((dir / "vek.cfg").c_str(), &st), 0);
        EXPECT_EQ(test::read_file(dir / "vek.cfg"), "new");
        // One number serves as both user and group: the file was given to the mailer for both, and
        // a note of root's own run is expected to have 0 for both.
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// What a file keeps from others, one made to hold its bytes keeps too; the
// owner's own access stays, and nothing is ever widened.
TEST(File, NarrowPermissionsToTakesAwayWhatTheOtherDenies) {
    // Bits for group and others stay only where both files have them, so 0640 against 0604 leaves
    // 0600. The owner's bits are not compared: 0644 against 0444 stays 0644. Set-id bits and write
    // for others go even where the other file would allow them, as 0666 against 0666 gives 0664.
    struct {
        mode_t mine;
        mode_t other;
        mode_t afterwards;
    } cases[] = {{0644, 0600, 0600}, {0600, 0644, 0600},  {0664, 0640, 0640}, {0644, 0444, 0644},
                 {0666, 0666, 0664}, {06755, 0755, 0755}, {0640, 0604, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mine);
        ScratchDir dir;
        test::write_file(dir / "log", "log");
        test::write_file(dir / "history", "");
        ASSERT_EQ(chmod((dir / "log").c_str(), c.other), 0);
        ASSERT_EQ(chmod((dir / "history").c_str(), c.mine), 0);
        Directory d = Directory::open(dir.path());
        d.open_for_writing("history").narrow_permissions_to(d.open_for_reading("log"));
        struct stat st;
        ASSERT_EQ(stat((dir / "history").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.afterwards);
    }
}

TEST(File, ALockIsHadOnlyWhileNoOtherProcessHoldsIt) {
    ScratchDir dir;
    test::write_file(dir / "lock", "");
    Directory d = Directory::open(dir.path());
    File held = d.open_for_writing("lock");
    ASSERT_TRUE(held.try_lock());
    // Two pipes keep the processes in step: the child reports once it has tried the lock, and the
    // parent lets go only then and tells the child to try again.
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The copy of the first holder's file that the child got is not
        // its own: a second file of its own is refused while the first
        // holds, and had once the first lets go.
        held.close();
        File second = d.open_for_writing("lock");
        bool refused = !second.try_lock();
        char go;
        if (write(to_parent[1], "r", 1) != 1 || read(to_child[0], &go, 1) != 1)
            _exit(2);
        // _exit ends the child without running destructors or exit handlers, so it neither cleans
        // up what the parent still uses nor runs on into the other tests. Status 1 means that the
        // lock behaved wrongly, 2 that a pipe failed.
        _exit(refused && second.try_lock() ? 0 : 1);
    }
    char step;
    // Waiting here matters: if the parent closed its file sooner, the child's first attempt could
    // succeed and the test would fail.
    ASSERT_EQ(read(to_parent[0], &step, 1), 1);
    held.close();
    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A pending file puts its content under the name only when committed;
// dropped before, it is gone and the name keeps what it had. What a stopped
// one left under the passing name goes when the next is made.
TEST(PendingFile, TheNameHoldsTheOldFileOrTheWholeNewOne) {
    struct Case {
        const char* what;
        bool commit;
        bool read_back;
        const char* expected;
    } cases[] = {
        {"committed", true, false, "new content"},
        {"committed after reading back", true, true, "new content"},
        {"dropped", false, false, "old content"},
        {"dropped after reading back", false, true, "old content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        test::write_file(dir / "note", "old content");
        test::write_file(dir / ".note.saving", "left by a stopped run");
        Directory d = Directory::open(dir.path());
        {
            // The inner block ends the pending file's life before the final checks. Its destructor
            // is what drops the content when nothing was committed.
            PendingFile pending =
                PendingFile::create(d, ".note.saving", "note", NewFileAccess::owner_only);
            // The two writes join at offset 4 and make 11 bytes, the size of the buffer they are
            // read back into.
            pending.file().write_all_at("new ", 4, 0);
            pending.file().write_all_at("content", 7, 4);
            pending.file().flush();
            pending.close();
            if (c.read_back) {
                File back = pending.read_back();
                char got[11] = {};
                ASSERT_TRUE(back.read_exactly_at(got, sizeof got, 0));
                EXPECT_EQ(std::string(got, sizeof got), "new content");
            }
            // Even when written, flushed and closed, the new content must not show under the name
            // before the commit.
            EXPECT_EQ(test::read_file(dir / "note"), "old content");
            if (c.commit)
                pending.commit();
        }
        EXPECT_EQ(test::read_file(dir / "note"), c.expected);
        // Neither the stopped run's leftover nor this run's own passing file may remain, whether
        // the content was committed or dropped.
        EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"note"});
    }
}
