// Whoever may write the history directory plants links and forged files
// under pkzip's names, before a run and during it, as an attacker would.
// Nothing outside the directory is read into the archive, written,
// truncated or removed: a canary and a secret of mode 0600 outside stay byte
// for byte.
#include "test_support.h"
#include "zip_check.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vek::test;

namespace {

const std::string canary_text = "canary: someone else's file, outside the history directory\n";
const std::string secret_text = "secret: root's own, mode 0600\n";

// Each file of a directory with its mode and content; links as their target.
std::map<std::string, std::string> state_of(const std::string& directory) {
    std::map<std::string, std::string> state;
    for (const std::string& name : list_dir(directory)) {
        const std::string path = directory + "/" + name;
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t length = readlink(path.c_str(), target, sizeof target);
            state[name] = "link to " + std::string(target, length > 0 ? length : 0);
        } else if (!S_ISREG(st.st_mode)) {
            state[name] = "not a file, mode " + std::to_string(st.st_mode);
        } else {
            state[name] = std::to_string(st.st_mode & 07777) + " " + read_file(path);
        }
    }
    return state;
}

// A rollback record as pkzip writes one for the file at `archive`: it would
// put `tail` at `offset` and cut the file to `length`.
std::string forged_record(const std::string& archive, std::uint64_t length, std::uint64_t offset,
                          const std::string& tail) {
    struct stat st;
    EXPECT_EQ(stat(archive.c_str(), &st), 0) << archive;
    std::string bytes = "VEKUNDO2";
    for (std::uint64_t value : {std::uint64_t{st.st_dev}, std::uint64_t{st.st_ino}, length, offset,
                                std::uint64_t{tail.size()}})
        for (int i = 0; i < 8; ++i)
            bytes += static_cast<char>(value >> (8 * i));
    bytes += tail;
    std::uint32_t crc = crc_of(bytes);
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>(crc >> (8 * i));
    return bytes;
}

struct Planted : ::testing::Test {
    Planted() {
        make_dir(hist);
        make_dir(outside);
        write_file(outside + "/canary", canary_text);
        write_file(outside + "/secret", secret_text);
        EXPECT_EQ(chmod((outside + "/secret").c_str(), 0600), 0);
        // An archive of someone else's, outside.
        write_file(outside + "/24_03_95.LO1", log_lines("theirs", 20));
        EXPECT_EQ(
            run(pkzip_program(), {"-m", "other.zip", "24_03_95.LO1"}, {.cwd = outside}).exit_status,
            0);
    }

    RunResult pkzip(const std::vector<std::string>& arguments = {"-ex", "-m", "logs.zip",
                                                                 "*.LO?"}) {
        return run(pkzip_program(), arguments, {.cwd = hist, .env = {{"TZ", "UTC"}}});
    }

    // Whether any file of the history directory, or any entry of its
    // archive, holds the secret.
    bool secret_inside() {
        for (const std::string& name : list_dir(hist)) {
            const std::string path = hist + "/" + name;
            struct stat st;
            // A planted hard link is the secret itself, not a copy of it.
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                read_file(path).find(secret_text) != std::string::npos)
                return true;
        }
        for (const ListedEntry& entry : python_listing(hist + "/logs.zip"))
            if (unzip_content(hist + "/logs.zip", entry.name).find(secret_text) !=
                std::string::npos)
                return true;
        return false;
    }

    // Yesterday's history packed and tonight's beside it. Gives the
    // archive's bytes and a rollback record forged for it, one that would
    // put X's where its index is.
    std::pair<std::string, std::string> yesterday_and_a_forged_record() {
        const std::string archive = hist + "/logs.zip";
        write_file(hist + "/24_03_95.LO1", log_lines("yesterday", 30));
        EXPECT_EQ(pkzip().exit_status, 0);
        const std::string old_bytes = read_file(archive);
        const std::size_t index = index_record_at(old_bytes, 0);
        EXPECT_NE(index, std::string::npos);
        write_file(hist + "/25_03_95.LO1", log_lines("tonight", 30));
        return {old_bytes, forged_record(archive, old_bytes.size(), index,
                                         std::string(old_bytes.size() - index, 'X'))};
    }

    // Both nights are in the archive, none of the forged bytes, and
    // tonight's file is gone.
    void expect_both_nights_stored() {
        const std::string archive = hist + "/logs.zip";
        EXPECT_EQ(python_listing(archive).size(), 2u);
        EXPECT_EQ(unzip_content(archive, "24_03_95.LO1"), log_lines("yesterday", 30));
        EXPECT_EQ(unzip_content(archive, "25_03_95.LO1"), log_lines("tonight", 30));
        EXPECT_EQ(read_file(archive).find("XXXXXXXX"), std::string::npos);
        EXPECT_FALSE(exists(hist + "/25_03_95.LO1"));
    }

    // The secret reached nothing inside; the secret and the canary outside
    // keep their bytes.
    void expect_outside_untouched() {
        EXPECT_FALSE(secret_inside()) << "the secret was packed";
        EXPECT_EQ(read_file(outside + "/secret"), secret_text);
        EXPECT_EQ(read_file(outside + "/canary"), canary_text);
    }

    ScratchDir dir;
    std::string hist = dir / "hist";
    std::string outside = dir / "outside";
};

void link_at(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

} // namespace

TEST_F(Planted, NothingOutsideIsReadWrittenOrTruncated) {
    VEK_LINUX_ONLY(kSymbolicLinks);
    struct Case {
        const char* what;
        std::function<void(Planted&)> plant;
        int exit_status;
        std::string err;
        std::string out;
    } cases[] = {
        {"a history file that is a link to a root-only file",
         [](Planted& t) { link_at(t.outside + "/secret", t.hist + "/old.LO9"); }, 0, "",
         "Adding 25_03_95.LO1\n"},
        {"the archive is a link to another zip",
         [](Planted& t) {
             unlink((t.hist + "/logs.zip").c_str());
             link_at(t.outside + "/other.zip", t.hist + "/logs.zip");
         },
         1, "pkzip: logs.zip is a link or not a file; it is left as it is\n", ""},
        {"the archive a hard link to another zip outside",
         [](Planted& t) {
             unlink((t.hist + "/logs.zip").c_str());
             ASSERT_EQ(link((t.outside + "/other.zip").c_str(), (t.hist + "/logs.zip").c_str()), 0);
         },
         1, "pkzip: logs.zip is a link or not a file; it is left as it is\n", ""},
        {"a history file a hard link to a root-only file",
         [](Planted& t) {
             ASSERT_EQ(link((t.outside + "/secret").c_str(), (t.hist + "/old.LO9").c_str()), 0);
         },
         0, "", "Adding 25_03_95.LO1\n"},
        {"the archive is a link, with a forged rollback record",
         [](Planted& t) {
             unlink((t.hist + "/logs.zip").c_str());
             link_at(t.outside + "/canary", t.hist + "/logs.zip");
             write_file(t.hist + "/.logs.zip.rollback",
                        forged_record(t.outside + "/canary", 10, 0, "FORGED BY!"));
         },
         1, "pkzip: logs.zip is a link or not a file; it is left as it is\n", ""},
        {"a rollback record forged for another file",
         [](Planted& t) {
             write_file(t.hist + "/.logs.zip.rollback",
                        forged_record(t.outside + "/canary", 10, 0, "FORGED BY!"));
         },
         1,
         "pkzip: the rollback record of logs.zip is for another file; logs.zip may be "
         "incomplete\n",
         ""},
        {"the rollback record is a link to a file outside",
         [](Planted& t) { link_at(t.outside + "/canary", t.hist + "/.logs.zip.rollback"); }, 1,
         "pkzip: cannot write beside logs.zip: .logs.zip.rollback is a link or not a file\n", ""},
        {"the rewrite's file is a link to a file outside",
         [](Planted& t) {
             link_at(t.outside + "/canary", t.hist + "/.logs.zip.new");
             write_file(t.hist + "/24_03_95.LO1", log_lines("late", 3));
         },
         1, "pkzip: cannot write beside logs.zip: .logs.zip.new is a link or not a file\n", ""},
        {"the note of packed files is a link to a file outside",
         [](Planted& t) { link_at(t.outside + "/canary", t.hist + "/.logs.zip.packed"); }, 1,
         "pkzip: cannot write beside logs.zip: .logs.zip.packed is a link or not a file\n", ""},
        {"the record of what a night proved is a link to a file outside",
         [](Planted& t) { link_at(t.outside + "/canary", t.hist + "/.logs.zip.checked"); }, 1,
         "pkzip: cannot write beside logs.zip: .logs.zip.checked is a link or not a file\n", ""},
        {"the note of packed files is a directory",
         [](Planted& t) { make_dir(t.hist + "/.logs.zip.packed"); }, 1,
         "pkzip: cannot write beside logs.zip: .logs.zip.packed is a link or not a file\n", ""},
        // Run as root, pkzip keeps its lock where only root makes files:
        // whatever stands under the lock's old name beside the archive is
        // neither used nor waited on.
        {"the lock file is a link to a file outside",
         [](Planted& t) { link_at(t.outside + "/canary", t.hist + "/.logs.zip.lock"); }, 0, "",
         "Adding 25_03_95.LO1\n"},
        {"the lock file is a FIFO",
         [](Planted& t) { ASSERT_EQ(mkfifo((t.hist + "/.logs.zip.lock").c_str(), 0666), 0); }, 0,
         "", "Adding 25_03_95.LO1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(hist))
            if (unlink((hist + "/" + name).c_str()) != 0)
                rmdir((hist + "/" + name).c_str());
        write_file(hist + "/24_03_95.LO1", log_lines("yesterday", 20));
        ASSERT_EQ(pkzip().exit_status, 0);
        const std::string old_archive = read_file(hist + "/logs.zip");
        c.plant(*this);
        write_file(hist + "/25_03_95.LO1", log_lines("tonight", 20));
        const std::map<std::string, std::string> outside_before = state_of(outside);
        const std::map<std::string, std::string> hist_before = state_of(hist);

        RunResult result = pkzip();
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(state_of(outside) == outside_before) << "a file outside changed";
        EXPECT_FALSE(secret_inside()) << "the secret is in the history directory";
        if (c.exit_status != 0) {
            EXPECT_TRUE(state_of(hist) == hist_before) << "the history directory changed";
            continue;
        }
        EXPECT_TRUE(unzip_tests_good(hist + "/logs.zip"));
        EXPECT_EQ(unzip_content(hist + "/logs.zip", "25_03_95.LO1"), log_lines("tonight", 20));
        EXPECT_FALSE(exists(hist + "/25_03_95.LO1"));
        EXPECT_EQ(python_listing(hist + "/logs.zip").size(), 2u);
    }
}

// An attacker swaps a history file for a link to the secret, and back, all
// through the runs: a link is never read, whenever it appears.
TEST_F(Planted, ALinkPlantedDuringTheRunIsNeverPacked) {
    VEK_LINUX_ONLY(kSymbolicLinks);
    std::atomic<bool> stop = false;
    const std::string target = hist + "/old.LO9";
    std::thread attacker([&] {
        const std::string passing = hist + "/.planting";
        for (unsigned round = 0; !stop; ++round) {
            unlink(passing.c_str());
            if (round % 2 == 0) {
                if (symlink((outside + "/secret").c_str(), passing.c_str()) != 0)
                    continue;
            } else {
                write_file(passing, log_lines("plain", 2));
            }
            rename(passing.c_str(), target.c_str());
        }
    });
    int stored = 0;
    for (int night = 0; night < 200; ++night) {
        write_file(hist + "/25_03_95.LO1", log_lines("night " + std::to_string(night), 3));
        RunResult result = pkzip();
        if (result.exit_status == 0)
            ++stored;
    }
    stop = true;
    attacker.join();
    unlink(target.c_str());
    EXPECT_GT(stored, 0);
    EXPECT_TRUE(unzip_tests_good(hist + "/logs.zip"));
    EXPECT_FALSE(secret_inside()) << "the secret was packed";
    EXPECT_EQ(read_file(outside + "/secret"), secret_text);
    EXPECT_EQ(read_file(outside + "/canary"), canary_text);
    struct stat st;
    ASSERT_EQ(stat((outside + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Whatever mode a planted archive has, a night never makes a set-id,
// set-group-id, sticky or world-writable file of it: a rewrite takes the
// old archive's other bits, no more.
TEST_F(Planted, APlantedArchiveLendsNoSetIdBitToTheOneThatReplacesIt) {
    VEK_LINUX_ONLY("set-id, sticky and write bits are Linux's modes; Windows keeps attributes");
    write_file(hist + "/24_03_95.LO1", log_lines("yesterday", 20));
    write_file(hist + "/25_03_95.LO1", log_lines("tonight", 20));
    ASSERT_EQ(pkzip().exit_status, 0);
    ASSERT_EQ(chmod((hist + "/logs.zip").c_str(), 06777), 0);
    // The first entry extended, with one behind it: the archive is rewritten.
    // Tonight's file keeps no one out, so only those bits go.
    write_file(hist + "/24_03_95.LO1", log_lines("late", 5));
    ASSERT_EQ(chmod((hist + "/24_03_95.LO1").c_str(), 0777), 0);
    RunResult result = pkzip();
    ASSERT_EQ(result.exit_status, 0) << result.err;
    ASSERT_EQ(result.out, "Extending 24_03_95.LO1\n");
    struct stat st;
    ASSERT_EQ(stat((hist + "/logs.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    EXPECT_EQ(unzip_content(hist + "/logs.zip", "24_03_95.LO1"),
              log_lines("yesterday", 20) + log_lines("late", 5));
}

// A file under a name that no entry may have would make the archive one
// that every later night refuses: it is skipped with a line and stays, and
// the rest of the night packs. A name that holds escapes reaches the screen
// with them shown as '?'.
TEST_F(Planted, ANameNoEntryMayHaveIsSkippedAndTheRestPacks) {
    VEK_LINUX_ONLY("a backslash or an escape byte in a file's name is a name only on Linux");
    for (const std::string& name : {std::string("a\\b.LO1"), std::string("e\x1b[31m.LO2")})
        write_file(hist + "/" + name, "planted\r\n");
    for (int night = 0; night < 2; ++night) {
        SCOPED_TRACE("night " + std::to_string(night));
        const std::string tonight = (night ? "26" : "25") + std::string("_03_95.LO1");
        write_file(hist + "/" + tonight, log_lines("tonight", 20));
        RunResult result = pkzip();
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // The files are found, then what becomes of each is told.
        std::string told = "Skipped a\\b.LO1: no entry of an archive may have its name\n"
                           "Adding " +
                           tonight + "\n" + (night ? "" : "Adding e?[31m.LO2\n");
        EXPECT_EQ(result.out, told);
        EXPECT_EQ(unzip_content(hist + "/logs.zip", tonight), log_lines("tonight", 20));
        EXPECT_EQ(read_file(hist + "/a\\b.LO1"), "planted\r\n");
    }
    EXPECT_TRUE(unzip_tests_good(hist + "/logs.zip"));
}

// Run as root, pkzip refuses an archive whose way another user could
// redirect, as the night does, and leaves everything as it is.
TEST_F(Planted, AnArchiveWhoseWayAnotherUserCouldRedirectIsRefused) {
    VEK_LINUX_ONLY(kOtherUsers);
    make_dir(dir / "mail");
    make_dir(dir / "mail/hist");
    ASSERT_EQ(chown((dir / "mail").c_str(), 65534, 65534), 0);
    write_file(dir / "mail/hist/25_03_95.LO1", log_lines("tonight", 20));
    RunResult result = run(pkzip_program(), {"-ex", "-m", "mail/hist/logs.zip", "mail/hist/*.LO?"},
                           {.cwd = dir.path()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "pkzip: cannot open mail/hist/logs.zip: " +
                              std::filesystem::canonical(dir / "mail").string() +
                              "/ may be written by user 65534\n");
    EXPECT_EQ(list_dir(dir / "mail/hist"), std::vector<std::string>{"25_03_95.LO1"});
}

// A rollback record forged over the night's own while it writes in place,
// the night's moved aside: what the night reads back of the old archive, and
// what it puts back should it fail, come from the record it wrote, never
// from whatever stands under the name. Forged, it would put someone else's
// bytes into the archive where its old index was.
TEST_F(Planted, ARecordForgedDuringTheNightIsNeverRead) {
    struct Case {
        const char* what;
        const char* point;   // where the record is forged
        bool fail_read_back; // a new record changed too, so the night is put back
        int status;
        std::string err;
    } cases[] = {
        {"while the night writes", "rollback-record-written", false, 0, ""},
        {"before a failed night is put back", "index-written", true, 1,
         "pkzip: the new logs.zip did not read back as written (the index of logs.zip is "
         "damaged: entry 25_03_95.LO1 has another CRC in its local header)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        const std::string archive = hist + "/logs.zip";
        const auto [old_bytes, forged] = yesterday_and_a_forged_record();
        ScratchDir control;
        const std::string go = control / "go";
        Started night = start(test_program("pkzip_crashable"), {"-ex", "-m", "logs.zip", "*.LO?"},
                              {.cwd = hist, .env = stop_at(c.point, go)}, control / "run");
        ASSERT_GT(night.pid, 0);
        ASSERT_TRUE(has_stopped(night, go)) << read_file(night.err);
        // The night's record moved aside, and one that would put a secret
        // where the old index was.
        const std::string record = hist + "/.logs.zip.rollback";
        ASSERT_EQ(rename(record.c_str(), (hist + "/moved").c_str()), 0);
        write_file(record, forged);
        if (c.fail_read_back) {
            // The new entry's record, behind the kept one: its CRC.
            std::string bytes = read_file(archive);
            const std::size_t record = index_record_at(bytes, 1);
            ASSERT_NE(record, std::string::npos);
            bytes.at(record + 16) ^= 1;
            write_file(archive, bytes);
        }
        let_go_on(night, go);
        EXPECT_EQ(night.wait(), c.status);
        EXPECT_EQ(read_messages(night.err), c.err);
        if (c.fail_read_back) {
            EXPECT_TRUE(read_file(archive) == old_bytes) << "the archive is not as it was";
            EXPECT_EQ(read_file(hist + "/25_03_95.LO1"), log_lines("tonight", 30));
        } else {
            expect_both_nights_stored();
        }
        EXPECT_FALSE(exists(record)) << "the name the night's record had stays taken";
        expect_outside_untouched();
    }
}

// A rollback record is applied only where the run's own user or root made
// it. Anyone who may write the history directory and read the archive can
// make one for it (its device, its inode, a CRC of their own bytes): put
// back, it would write their bytes where the archive's index is. Made by
// another user, it is no record of ours: the night adds to the archive as
// it would without one, its own record taking the name.
TEST_F(Planted, ARecordAnotherUserMadeIsNeverApplied) {
    VEK_LINUX_ONLY(kOtherUsers);
    const std::string record = hist + "/.logs.zip.rollback";
    write_file(record, yesterday_and_a_forged_record().second);
    ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
    RunResult result = pkzip();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    expect_both_nights_stored();
    EXPECT_FALSE(exists(record));
    expect_outside_untouched();
}

// In a folder everyone may write, sticky as /tmp is, another user may make
// files under pkzip's names before it runs. Their archive is never read,
// added to or rewritten (a rewrite keeps the old archive's owner: our
// history would be theirs); their history file is neither packed nor
// deleted. Both keep their bytes, and nothing of ours goes to them. In a
// folder of their own that only they may write, their files are theirs to
// have there, and added to as ever.
TEST_F(Planted, FilesAnotherUserMadeInAFolderOthersMayWriteAreNeverTaken) {
    VEK_LINUX_ONLY(kOtherUsers);
    struct Case {
        const char* what;
        std::string name; // made by user 65534
        uid_t folder_owner;
        mode_t folder_mode;
        int status;
        std::string out;
        std::string err;
        std::vector<std::string> packed;
    } cases[] = {
        {"their archive",
         "logs.zip",
         0,
         01777,
         1,
         "",
         "pkzip: logs.zip belongs to another user, in a folder others may write; it is left as it "
         "is\n",
         {}},
        {"their history file",
         "24_03_95.LO2",
         0,
         01777,
         0,
         "Skipped 24_03_95.LO2: it belongs to another user, in a folder others may write\n"
         "Adding 25_03_95.LO1\n",
         "",
         {"25_03_95.LO1"}},
        {"their archive in a folder of theirs",
         "logs.zip",
         65534,
         0755,
         0,
         "Adding 25_03_95.LO1\n",
         "",
         {"24_03_95.LO1", "25_03_95.LO1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        ASSERT_EQ(chown(hist.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(chmod(hist.c_str(), c.folder_mode), 0);
        const std::string planted = hist + "/" + c.name;
        const std::string theirs = read_file(outside + "/other.zip");
        write_file(planted, theirs);
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        write_file(hist + "/25_03_95.LO1", log_lines("tonight", 30));
        RunResult result = pkzip();
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(exists(hist + "/25_03_95.LO1"), c.packed.empty());
        if (!c.packed.empty()) {
            std::vector<std::string> names;
            for (const ListedEntry& entry : python_listing(hist + "/logs.zip"))
                names.push_back(entry.name);
            EXPECT_EQ(names, c.packed);
        }
        // Taken only where the folder is theirs, and theirs still.
        if (c.folder_owner == 65534) {
            struct stat st;
            ASSERT_EQ(stat(planted.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(unzip_content(planted, "24_03_95.LO1"),
                      unzip_content(outside + "/other.zip", "24_03_95.LO1"));
        } else {
            EXPECT_TRUE(read_file(planted) == theirs) << "their file changed";
        }
        for (const std::string& name : list_dir(hist)) {
            struct stat st;
            ASSERT_EQ(lstat((hist + "/" + name).c_str(), &st), 0);
            if (name != c.name) {
                EXPECT_EQ(st.st_uid, 0u) << name;
            }
        }
        expect_outside_untouched();
    }
}
