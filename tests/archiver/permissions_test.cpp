// Who may read the archive: never more than may read the files it holds,
// and a rewrite leaves it its owner's, as it was.
#include "test_support.h"
#include "zip_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek::test;

namespace {

// How the night meets the archive.
enum class Night {
    anew,     // no archive yet
    in_place, // new entries after the old ones
    rewrite,  // an entry with another behind it is extended: the archive is made anew
    tail,     // an entry behind a long one is extended: the tail is written over
};

struct ArchiveModes : ::testing::Test {
    ArchiveModes() { make_dir(hist); }
    ~ArchiveModes() override { umask(umask_before); }

    void put(const std::string& name, const std::string& content, mode_t mode) {
        write_file(hist + "/" + name, content);
        ASSERT_EQ(chmod((hist + "/" + name).c_str(), mode), 0);
    }

    RunResult pkzip(const std::vector<std::string>& arguments) {
        return run(pkzip_program(), arguments, {.cwd = hist});
    }

    // An archive of `mode` laid out for `night`, and tonight's file of
    // `file_mode` to go into it: 25_03_95.LO1, a new entry or one extended.
    void prepare(Night night, mode_t mode, mode_t file_mode) {
        if (night != Night::anew) {
            put("24_03_95.LO1", log_lines("yesterday", night == Night::tail ? 20000 : 100), 0644);
            if (night != Night::in_place)
                put("25_03_95.LO1", log_lines("first run", 100), 0644);
            if (night == Night::rewrite)
                put("25_03_95.LO2", log_lines("line 2", 100), 0644);
            ASSERT_EQ(pkzip({"-m", "logs.zip", "*.LO?"}).exit_status, 0);
            ASSERT_EQ(chmod(archive.c_str(), mode), 0);
        }
        put("25_03_95.LO1", log_lines("second run", 50), file_mode);
    }

    struct stat archive_status() const {
        struct stat st {};
        EXPECT_EQ(stat(archive.c_str(), &st), 0);
        return st;
    }

    mode_t umask_before = umask(022);
    ScratchDir dir;
    std::string hist = dir / "hist";
    std::string archive = dir / "hist/logs.zip";
};

const char* told(Night night) {
    return night == Night::anew || night == Night::in_place ? "Adding 25_03_95.LO1\n"
                                                            : "Extending 25_03_95.LO1\n";
}

} // namespace

TEST_F(ArchiveModes, TheArchiveIsReadByNoOneItsFilesKeepOut) {
    VEK_LINUX_ONLY(kLinuxConditions);
    struct Case {
        const char* what;
        Night night;
        mode_t archive_mode; // of the archive before, where there is one
        mode_t file_mode;
        mode_t umask;
        mode_t afterwards;
    } cases[] = {
        {"a new archive of a private file", Night::anew, 0, 0600, 022, 0600},
        {"a new archive of a group's file", Night::anew, 0, 0640, 022, 0640},
        {"a new archive of a shared file, as the umask allows", Night::anew, 0, 0644, 022, 0644},
        {"the umask narrows a new archive further", Night::anew, 0, 0644, 077, 0600},
        {"never writable by all", Night::anew, 0, 0666, 0, 0664},
        {"a private file added narrows the archive", Night::in_place, 0644, 0600, 022, 0600},
        {"a shared file added never widens it", Night::in_place, 0600, 0644, 022, 0600},
        {"set-id bits go when it is added to", Night::in_place, 06664, 0664, 022, 0664},
        {"a private file narrows a rewrite", Night::rewrite, 0644, 0600, 022, 0600},
        {"a rewrite keeps a narrower mode", Night::rewrite, 0640, 0644, 022, 0640},
        {"a rewrite drops set-id bits", Night::rewrite, 06755, 0644, 022, 0744},
        {"a private file narrows the tail's night", Night::tail, 0664, 0600, 022, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        umask(022);
        prepare(c.night, c.archive_mode, c.file_mode);
        const ino_t inode = c.night == Night::anew ? 0 : archive_status().st_ino;
        umask(c.umask);

        RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, told(c.night));
        EXPECT_EQ(left_in(hist), std::vector<std::string>{"logs.zip"});
        const struct stat st = archive_status();
        EXPECT_EQ(st.st_mode & 07777, c.afterwards);
        // Each night as it is named: a rewrite makes a new file, the others
        // write the one there.
        if (c.night == Night::rewrite) {
            EXPECT_NE(st.st_ino, inode);
        } else if (c.night != Night::anew) {
            EXPECT_EQ(st.st_ino, inode);
        }
        EXPECT_TRUE(unzip_tests_good(archive));
    }
}

// Root packs the mailer's history: the archive stays the mailer's.
TEST_F(ArchiveModes, AnArchiveRootWritesKeepsItsOwnerAndGroup) {
    VEK_LINUX_ONLY(kOtherUsers);
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes root";
    constexpr uid_t mailer = 65534;
    constexpr gid_t mailer_group = 65534;
    for (Night night : {Night::in_place, Night::rewrite, Night::tail}) {
        SCOPED_TRACE(told(night));
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        prepare(night, 0640, 0640);
        ASSERT_EQ(chown(archive.c_str(), mailer, mailer_group), 0);
        ASSERT_EQ(chmod(archive.c_str(), 0640), 0);

        RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, told(night));
        const struct stat st = archive_status();
        EXPECT_EQ(st.st_uid, mailer);
        EXPECT_EQ(st.st_gid, mailer_group);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(unzip_content(archive, "25_03_95.LO1"),
                  night == Night::in_place
                      ? log_lines("second run", 50)
                      : log_lines("first run", 100) + log_lines("second run", 50));
    }
}
