// The note of a transfer under way, and what the next run does with a note
// that a stopped run left behind.
#include "stored_part.h"
#include "test_support.h"
#include "transfer_record.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace vek::test;

namespace {

const std::string log_text = "+ 25 Mar 02:14:07 CONNECT 28800\r\n+ 25 Mar 02:19:44 HANGUP\r\n";
const std::string earlier = "+ 24 Mar 23:01:00 CONNECT 14400\r\n";

vek::FileIdentity identity(const vek::Directory& directory, const std::string& name) {
    return directory.status(name).identity;
}

// The history and the log share one directory here, as they do when the
// history prefix is the mailer's home.
struct Stopped {
    ScratchDir dir;
    std::string history = dir / "25_03_95.LO1";
    std::string log = dir / "FERRIX1.LOG";
    vek::Directory directory = vek::Directory::open(dir.path());
    vek::TransferRecord record{directory, directory};

    Stopped() {
        write_file(history, earlier);
        write_file(log, log_text);
        record.begin(vek::UnderWay{"25_03_95.LO1", static_cast<std::int64_t>(earlier.size()),
                                   "FERRIX1.LOG", identity(directory, "FERRIX1.LOG"), 0, false});
    }

    void recover() {
        vek::Directory again = vek::Directory::open(dir.path());
        vek::TransferRecord(again, again).recover();
    }
};

} // namespace

TEST(TransferRecord, BeginLeavesAHiddenNoteThatEndRemoves) {
    Stopped s;
    EXPECT_EQ(list_dir(s.dir.path()),
              (std::vector<std::string>{".vek-transfer", "25_03_95.LO1", "FERRIX1.LOG"}));
    s.record.end(std::nullopt);
    EXPECT_EQ(list_dir(s.dir.path()), (std::vector<std::string>{"25_03_95.LO1", "FERRIX1.LOG"}));
    EXPECT_EQ(read_file(s.history), earlier);
}

// A log that stays is remembered with what of it is stored, and that is
// believed only where the note proves the very file (its birth or its
// generation) and the log still begins with the bytes the note covers.
TEST(TransferRecord, AKeptLogsStoredPartIsProvedByItsIdentityAndItsBytes) {
    enum class Noted { as_it_is, born_later, another_generation, unprovable, another_crc };
    struct Case {
        const char* what;
        std::string note_name;
        Noted noted;
        std::string log_now; // written over the log in its own inode
        std::int64_t proved;
    } cases[] = {
        {"the very log, grown", "FERRIX1.LOG", Noted::as_it_is, log_text + "more\r\n", 20},
        {"the very log, as it was", "FERRIX1.LOG", Noted::as_it_is, log_text, 20},
        {"another log's note", "FERRIX2.LOG", Noted::as_it_is, log_text, 0},
        {"cut below what was stored", "FERRIX1.LOG", Noted::as_it_is, log_text.substr(0, 19), 0},
        {"rewritten from its start, longer", "FERRIX1.LOG", Noted::as_it_is,
         "- " + log_text + log_text, 0},
        {"another file born in its inode", "FERRIX1.LOG", Noted::born_later, log_text, 0},
        {"another generation of its inode", "FERRIX1.LOG", Noted::another_generation, log_text, 0},
        {"no birth and no generation known", "FERRIX1.LOG", Noted::unprovable, log_text, 0},
        {"another CRC", "FERRIX1.LOG", Noted::another_crc, log_text, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stopped s;
        vek::KeptLog noted{c.note_name, identity(s.directory, "FERRIX1.LOG"), 20,
                           vek::crc_of(s.directory.open_for_reading("FERRIX1.LOG"), 20)};
        ASSERT_TRUE(noted.log.provable());
        switch (c.noted) {
        case Noted::as_it_is:
            break;
        case Noted::born_later:
            ASSERT_NE(noted.log.born_ns, 0);
            noted.log.born_ns += 1;
            break;
        case Noted::another_generation:
            ASSERT_NE(noted.log.generation, 0u);
            noted.log.generation += 1;
            break;
        case Noted::unprovable:
            noted.log.born_ns = 0;
            noted.log.generation = 0;
            break;
        case Noted::another_crc:
            noted.crc ^= 1;
            break;
        }
        s.record.end(noted);
        FILE* f = fopen(s.log.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), 0), 0);
        fwrite(c.log_now.data(), 1, c.log_now.size(), f);
        fclose(f);
        vek::Directory again = vek::Directory::open(s.dir.path());
        vek::TransferRecord next(again, again);
        next.recover();
        std::optional<vek::KeptLog> kept =
            next.stored_of("FERRIX1.LOG", again.open_for_reading("FERRIX1.LOG"));
        EXPECT_EQ(kept ? kept->stored : 0, c.proved);
        next.forget(c.note_name);
        EXPECT_EQ(list_dir(s.dir.path()),
                  (std::vector<std::string>{"25_03_95.LO1", "FERRIX1.LOG"}));
    }
}

// What the history holds after the stopped transfer, and what recovery
// leaves in it.
TEST(TransferRecord, RecoveryTakesBackOnlyWhatTheLogStillHolds) {
    struct Case {
        const char* what;
        std::string appended;
        bool log_deleted;
        bool log_replaced;
        std::string history_after;
    };
    const std::vector<Case> cases = {
        {"nothing appended yet", "", false, false, earlier},
        {"part of the log appended", log_text.substr(0, 20), false, false, earlier},
        {"the whole log appended", log_text, false, false, earlier},
        {"the whole log appended and the log deleted", log_text, true, false, earlier + log_text},
        {"bytes that are not the log's", "+ 25 Mar 03:00:00 other\r\n", false, false,
         earlier + "+ 25 Mar 03:00:00 other\r\n"},
        {"more than the log holds", log_text + log_text, false, false,
         earlier + log_text + log_text},
        {"the log replaced by another file", log_text, false, true, earlier + log_text},
    };
    for (const Case& c : cases) {
        Stopped s;
        write_file(s.history, earlier + c.appended);
        if (c.log_deleted) {
            ASSERT_EQ(unlink(s.log.c_str()), 0);
        }
        if (c.log_replaced) {
            // Another file under the log's name; the old one lives on under
            // another, so the new one cannot have its inode.
            ASSERT_EQ(rename(s.log.c_str(), (s.dir / "held").c_str()), 0);
            write_file(s.log, log_text);
        }
        s.recover();
        EXPECT_EQ(read_file(s.history), c.history_after) << c.what;
        EXPECT_FALSE(exists(s.dir / ".vek-transfer")) << c.what;
        if (!c.log_deleted) {
            EXPECT_EQ(read_file(s.log), log_text) << c.what;
        }
    }
}

// A run stopped while it cut a stored start out of what it appended: the
// history holds the log's bytes from the skipped part's end on, and they go.
TEST(TransferRecord, RecoveryTakesBackACutThatWasUnderWay) {
    Stopped s;
    vek::UnderWay cut{"25_03_95.LO1",
                      static_cast<std::int64_t>(earlier.size()),
                      "FERRIX1.LOG",
                      identity(s.directory, "FERRIX1.LOG"),
                      10,
                      true};
    s.record.begin(cut);
    write_file(s.history, earlier + log_text.substr(10, 15));
    s.recover();
    EXPECT_EQ(read_file(s.history), earlier);
    // Stopped before the cut touched the history: it holds what the command
    // appended, the log from its start, and that goes too.
    s.record.begin(cut);
    write_file(s.history, earlier + log_text);
    s.recover();
    EXPECT_EQ(read_file(s.history), earlier);
    // Bytes that the log does not hold at either place stay.
    s.record.begin(cut);
    write_file(s.history, earlier + "+ 25 Mar 03:00:00 other\r\n");
    s.recover();
    EXPECT_EQ(read_file(s.history), earlier + "+ 25 Mar 03:00:00 other\r\n");
}

// A kept log's note outlives the log only while a file could still be it:
// under its name, or its hidden name while a deletion was under way. A cut
// that kept the deletion but not the note's removal leaves it for the next
// night to drop.
TEST(TransferRecord, AKeptLogsNoteGoesWithTheLogUnderEachOfItsNames) {
    struct Case {
        const char* what;
        std::string noted_as;
        std::string log_now; // where the log stands when the next night begins, or ""
        bool note_stays;
    } cases[] = {
        {"the log still there", "FERRIX1.LOG", "FERRIX1.LOG", true},
        {"the log deleted", "FERRIX1.LOG", "", false},
        {"the log under its hidden name", "FERRIX1.LOG", ".FERRIX1.LOG.removing", true},
        {"noted under its hidden name, deleted", ".FERRIX1.LOG.removing", "", false},
        {"noted under its hidden name, back under its own", ".FERRIX1.LOG.removing", "FERRIX1.LOG",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stopped s;
        s.record.end(vek::KeptLog{c.noted_as, identity(s.directory, "FERRIX1.LOG"), 20,
                                  vek::crc_of(s.directory.open_for_reading("FERRIX1.LOG"), 20)});
        if (c.log_now.empty()) {
            ASSERT_EQ(unlink(s.log.c_str()), 0);
        } else if (c.log_now != "FERRIX1.LOG") {
            ASSERT_EQ(rename(s.log.c_str(), (s.dir / c.log_now).c_str()), 0);
        }
        s.recover();
        EXPECT_EQ(exists(s.dir / ".vek-transfer"), c.note_stays);
        EXPECT_EQ(read_file(s.history), earlier);
    }
}

TEST(TransferRecord, ADamagedNoteChangesNothingAndGoes) {
    for (const std::string& note :
         {std::string(), std::string("vek transfer 1"), std::string("garbage\0\0\0", 10),
          std::string(70000, 'x'), std::string("vek transfer 2\0/\0T\0../x\0", 23)}) {
        Stopped s;
        write_file(s.history, earlier + log_text.substr(0, 10));
        write_file(s.dir / ".vek-transfer", note);
        s.recover();
        EXPECT_EQ(read_file(s.history), earlier + log_text.substr(0, 10));
        EXPECT_FALSE(exists(s.dir / ".vek-transfer"));
    }
}

// A run killed after the append, before the log was deleted: the next night
// stores the log once.
TEST(TransferRecord, TheRunAfterAStoppedTransferStoresTheLogOnce) {
    VEK_LINUX_ONLY(kForgedNote);
    ScratchDir dir;
    make_dir(dir / "cfg");
    make_dir(dir / "mail");
    make_dir(dir / "hist");
    write_file(dir / "cfg/vek.cfg", "../mail/\r\n../hist/\r\n");
    write_file(dir / "mail/FERRIX1.LOG", log_text);
    write_file(dir / "hist/25_03_95.LO1", earlier);
    vek::Directory history = vek::Directory::open(dir / "hist/");
    vek::Directory home = vek::Directory::open(dir / "mail/");
    vek::TransferRecord(history, home)
        .begin(vek::UnderWay{"25_03_95.LO1", static_cast<std::int64_t>(earlier.size()),
                             "FERRIX1.LOG", identity(home, "FERRIX1.LOG"), 0, false});
    write_file(dir / "hist/25_03_95.LO1", earlier + log_text.substr(0, 25));

    RunOptions options{.cwd = dir / "cfg",
                       .env = {{"COMSPEC", std::nullopt}},
                       .prefix = faketime("1995-03-25 10:00:00")};
    RunResult result = run(vek_program(), {"-D"}, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"), earlier + log_text);
    EXPECT_EQ(list_dir(dir / "hist"), std::vector<std::string>{"25_03_95.LO1"});
    EXPECT_TRUE(list_dir(dir / "mail").empty());
}
