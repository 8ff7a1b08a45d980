// Every line the mailer writes is stored, on the temp folder's file system,
// on a tmpfs and on an ext4 that keeps no births (128-byte inodes: only the
// inode's generation tells a file from the next one given its inode),
// whatever an unlucky operator's tools do to a log between nights: rewrite
// it from its start, rotate it by copy and truncate, give its inode to the
// next log, stop a night inside a log's deletion, keep a log of most of a
// small disk. Each case counts the lines the mailer wrote against the lines
// the history and the home hold: none lost, none stored twice.
#include "file_system_scratch.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek::test;

namespace {

// A line of the mailer's; each tag and number gives another.
std::string mailer_line(const std::string& tag, int n) {
    const int minute = 10 + n % 50;
    return "+ 25 Mar 02:" + std::to_string(minute) + ":07 " + tag + " call " + std::to_string(n) +
           " CONNECT 28800\r\n";
}

std::string mailer_lines(const std::string& tag, int count) {
    std::string text;
    for (int n = 1; n <= count; ++n)
        text += mailer_line(tag, n);
    return text;
}

// The lines of a text, each with its line end; a last one without.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// How what is stored stands to what the mailer wrote, line by line: lines
// written and found nowhere, lines found more often than written, and lines
// found that were never written.
struct Tally {
    int lost = 0;
    int twice = 0;
    int strange = 0;
};

std::ostream& operator<<(std::ostream& out, const Tally& tally) {
    return out << "lost " << tally.lost << ", stored twice " << tally.twice << ", never written "
               << tally.strange;
}

Tally tally(const std::string& written, const std::string& stored) {
    std::map<std::string, std::pair<int, int>> counts; // written, stored
    for (const std::string& line : lines_of(written))
        ++counts[line].first;
    for (const std::string& line : lines_of(stored))
        ++counts[line].second;
    Tally result;
    for (const auto& [line, count] : counts) {
        if (count.first == 0)
            result.strange += count.second;
        else if (count.second < count.first)
            result.lost += count.first - count.second;
        else
            result.twice += count.second - count.first;
    }
    return result;
}

// Where a file system tells one file from the next given its inode (a
// birth or a generation), nothing is stored twice; the Windows programs
// under wine are told neither, and may store a line twice, never lose one.
bool identity_provable() {
    return !on_windows();
}

// Every line stored, none twice where that can be proved.
void expect_all_stored_once(const std::string& written, const std::string& stored) {
    const Tally found = tally(written, stored);
    EXPECT_EQ(found.lost, 0) << found;
    EXPECT_EQ(found.strange, 0) << found;
    if (identity_provable()) {
        EXPECT_EQ(found.twice, 0) << found;
    }
}

std::uint64_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Makes `path` holding `content`, on the inode `inode` where the file
// system gives it to one of the next few files made beside it: as the
// mailer's next log would be given the inode of the log just deleted.
// Whether it was.
bool make_on_inode(const std::string& path, std::uint64_t inode, const std::string& content) {
    const std::string folder = path.substr(0, path.rfind('/'));
    std::vector<std::string> spares;
    bool given = false;
    for (int n = 0; n < 40 && !given; ++n) {
        const std::string spare = folder + "/spare" + std::to_string(n);
        write_file(spare, "");
        if (inode_of(spare) == inode) {
            given = rename(spare.c_str(), path.c_str()) == 0;
            if (given)
                break;
        }
        spares.push_back(spare);
    }
    for (const std::string& spare : spares)
        unlink(spare.c_str());
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
    return given;
}

// The mailer's home and the history directory of one night's
// configuration, on a file system of the test's choosing, with a canary
// beside them that no night may touch.
class Site {
  public:
    // Both directories on `kind`; with `history_size`, the history alone on
    // one of that size, the home on the temp folder's.
    explicit Site(FileSystem kind, std::optional<std::int64_t> history_size = std::nullopt) {
        home_fs_ = std::make_unique<FileSystemScratch>(history_size ? FileSystem::plain : kind);
        if (history_size)
            history_fs_ = std::make_unique<FileSystemScratch>(kind, *history_size);
        const FileSystemScratch& history = history_fs_ ? *history_fs_ : *home_fs_;
        why_not_ = !home_fs_->why_not().empty() ? home_fs_->why_not() : history.why_not();
        if (!why_not_.empty())
            return;
        mail = *home_fs_ / "mail";
        hist = history / "hist";
        make_dir(cfg);
        make_dir(mail);
        make_dir(hist);
        write_file(cfg + "/vek.cfg", mail + "/\r\n" + hist + "/\r\n");
        for (const FileSystemScratch* fs : scratches())
            write_file(*fs / "canary", "canary of " + name_of(fs->kind()) + "\r\n");
    }

    const std::string& why_not() const { return why_not_; }

    RunOptions options(const std::string& day) const {
        return RunOptions{.cwd = cfg,
                          .env = {{"COMSPEC", std::nullopt}},
                          .prefix = faketime("1995-03-" + day + " 10:00:00")};
    }

    RunResult night(const std::string& switches, const std::string& day = "25") const {
        return run(vek_program(), {switches}, options(day));
    }

    // What the history holds of line 1, oldest day first (each day's
    // entry in logs.zip, then its history file), and what the home still
    // holds of it: the log, and one left under the name it is deleted under.
    std::string stored(const std::vector<std::string>& days = {"25"}) const {
        std::string all = history_of_line_1(hist, days);
        for (const std::string& log : {this->log(), removing()}) {
            struct stat st;
            if (lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
                all += read_file(log);
        }
        return all;
    }

    std::string log() const { return mail + "/FERRIX1.LOG"; }
    // The name a log is renamed to while it is deleted.
    std::string removing() const { return mail + "/.FERRIX1.LOG.removing"; }
    std::string beside_home(const std::string& name) const { return *home_fs_ / name; }

    // The canaries keep their bytes, and beside the two directories
    // nothing but `also` appeared.
    void expect_nothing_else_touched(const std::vector<std::string>& also = {}) const {
        for (const FileSystemScratch* fs : scratches()) {
            SCOPED_TRACE(fs->path());
            EXPECT_EQ(read_file(*fs / "canary"), "canary of " + name_of(fs->kind()) + "\r\n");
            std::vector<std::string> expected = fs->own_entries();
            expected.push_back("canary");
            if (fs == home_fs_.get()) {
                expected.push_back("mail");
                expected.insert(expected.end(), also.begin(), also.end());
            }
            if (fs == history_fs_.get() || !history_fs_)
                expected.push_back("hist");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(list_dir(fs->path()), expected);
        }
    }

    ScratchDir dir;
    std::string cfg = dir / "cfg";
    std::string mail;
    std::string hist;

  private:
    std::vector<const FileSystemScratch*> scratches() const {
        std::vector<const FileSystemScratch*> all{home_fs_.get()};
        if (history_fs_)
            all.push_back(history_fs_.get());
        return all;
    }

    std::unique_ptr<FileSystemScratch> home_fs_;
    std::unique_ptr<FileSystemScratch> history_fs_;
    std::string why_not_;
};

#define VEK_NEEDS_SITE(site)                                                                       \
    do {                                                                                           \
        if (!(site).why_not().empty())                                                             \
            GTEST_SKIP() << name_of(GetParam()) << ": " << (site).why_not();                       \
    } while (false)

// The collector's own processes of a started night (faketime starts it as
// its child), found through /proc.
std::vector<pid_t> collector_processes(pid_t started) {
    std::vector<pid_t> found;
    std::vector<pid_t> todo{started};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "vek")
            found.push_back(pid);
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                               "/children");
        for (pid_t child; children >> child;)
            todo.push_back(child);
    }
    return found;
}

// A -D night stopped the moment it has renamed the log for its deletion:
// inside the grace in which a writer that looked the log up before may
// still reach it. Ends it as a kill would.
class NightStoppedInGrace {
  public:
    explicit NightStoppedInGrace(const Site& site) {
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, site.mail.c_str(), IN_MOVED_TO) < 0) {
            ADD_FAILURE() << "no inotify watch: " << errno;
            return;
        }
        night_ = start(vek_program(), {"-D"}, site.options("25"), site.dir / "stopped");
        alignas(inotify_event) char buffer[4096];
        while (!stopped_ && !night_.has_ended()) {
            pollfd polled{watch, POLLIN, 0};
            poll(&polled, 1, 5);
            const ssize_t got = read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len > 0 && std::string(event->name) == ".FERRIX1.LOG.removing")
                    stop();
            }
        }
        close(watch);
    }

    // Whether it stopped there; a night that ended first did not.
    bool stopped() const { return stopped_; }

    // Ends it at once, as SIGKILL does.
    void kill_it() {
        for (pid_t pid : processes_) {
            kill(pid, SIGKILL);
            kill(pid, SIGCONT);
        }
        EXPECT_NE(night_.wait(), 0);
    }

  private:
    void stop() {
        processes_ = collector_processes(night_.pid);
        for (pid_t pid : processes_)
            kill(pid, SIGSTOP);
        stopped_ = !processes_.empty();
    }

    Started night_;
    std::vector<pid_t> processes_;
    bool stopped_ = false;
};

class IdentityProof : public ::testing::TestWithParam<FileSystem> {};

std::string param_name(const ::testing::TestParamInfo<FileSystem>& info) {
    return name_of(info.param);
}

// Once a log left under its hidden name is finished, the line's history goes
// on: a later log is stored once and goes, and nothing is left beside it.
void expect_a_later_log_stored_and_gone(const Site& site, std::string written) {
    const std::string later = mailer_lines("later", 2);
    write_file(site.log(), later);
    written += later;
    RunResult result = site.night("-D");
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_FALSE(exists(site.log()));
    expect_all_stored_once(written, site.stored());
    EXPECT_EQ(left_in(site.hist), std::vector<std::string>{"25_03_95.LO1"});
    EXPECT_TRUE(list_dir(site.mail).empty());
    site.expect_nothing_else_touched();
}

} // namespace

// Row 1. A log kept because the mailer held it open, then written anew from
// its start under the same inode: by a mailer that restarts and opens it
// with O_TRUNC, longer than before or just as long, or by a rotation that
// copies it away and truncates it. The history holds the old lines once and
// the next night stores every new one: the kept part's CRC no longer holds.
TEST_P(IdentityProof, ALogKeptThenWrittenAnewFromItsStartIsStoredWhole) {
    VEK_LINUX_ONLY(kLinuxHolder);
    const std::string old_lines = mailer_lines("old", 10);
    struct Case {
        const char* what;
        std::string fresh; // what the log holds after the writer
        bool rotated;      // copied away first
    } cases[] = {
        {"restarted with O_TRUNC, longer", mailer_lines("new", 10) + mailer_line("new", 11), false},
        {"restarted with O_TRUNC, just as long", mailer_lines("odl", 10), false},
        {"copied away and truncated", mailer_lines("new", 12), true},
    };
    ASSERT_EQ(mailer_lines("odl", 10).size(), old_lines.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site(GetParam());
        VEK_NEEDS_SITE(site);
        int held = open(site.log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held, 0);
        ASSERT_EQ(write(held, old_lines.data(), old_lines.size()),
                  static_cast<ssize_t>(old_lines.size()));
        RunResult first = site.night("-D");
        EXPECT_EQ(first.exit_status, 0);
        EXPECT_NE(first.out.find("FERRIX1.LOG stays: another program holds it open\r\n"),
                  std::string::npos)
            << first.out;
        EXPECT_EQ(read_file(site.hist + "/25_03_95.LO1"), old_lines);
        const std::uint64_t inode = inode_of(site.log());
        if (c.rotated) {
            // A copy for the operator, outside both directories, then the
            // log cut to nothing; the mailer writes on through its handle.
            write_file(site.beside_home("rotated"), read_file(site.log()));
            ASSERT_EQ(truncate(site.log().c_str(), 0), 0);
        } else {
            close(held);
            held = open(site.log().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(held, 0);
        }
        ASSERT_EQ(write(held, c.fresh.data(), c.fresh.size()),
                  static_cast<ssize_t>(c.fresh.size()));
        ASSERT_EQ(inode_of(site.log()), inode);
        RunResult second = site.night("-D");
        EXPECT_EQ(second.exit_status, 0);
        EXPECT_NE(second.out.find("FERRIX1.LOG stays: another program holds it open\r\n"),
                  std::string::npos)
            << second.out;
        EXPECT_EQ(read_file(site.hist + "/25_03_95.LO1"), old_lines + c.fresh);
        close(held);
        EXPECT_EQ(site.night("-D").exit_status, 0);
        EXPECT_FALSE(exists(site.log()));
        EXPECT_EQ(read_file(site.hist + "/25_03_95.LO1"), old_lines + c.fresh);
        expect_all_stored_once(old_lines + c.fresh, site.stored());
        EXPECT_EQ(left_in(site.hist), std::vector<std::string>{"25_03_95.LO1"});
        if (c.rotated) {
            EXPECT_EQ(read_file(site.beside_home("rotated")), old_lines);
        }
        site.expect_nothing_else_touched(c.rotated ? std::vector<std::string>{"rotated"}
                                                   : std::vector<std::string>{});
    }
}

// Row 2. The same "poll ok" on two -DP nights of one day, day after day: the
// second night's history file may get the first's freed inode, its size
// and, where times are kept to the second, its time. It is another file,
// and the archive's entry for the day gets both nights' text.
TEST_P(IdentityProof, TheSameTextOnTwoNightsOfADayIsPackedBothTimes) {
    Site site(GetParam());
    VEK_NEEDS_SITE(site);
    const std::string poll = "poll ok\r\n";
    const std::vector<std::string> days = {"20", "21", "22", "23", "24", "25"};
    std::string written;
    for (const std::string& day : days) {
        SCOPED_TRACE("day " + day);
        for (int night = 0; night < 2; ++night) {
            write_file(site.log(), poll);
            written += poll;
            RunResult result = site.night("-DP", day);
            EXPECT_EQ(result.exit_status, 0) << result.out;
            EXPECT_FALSE(exists(site.log()));
            if (night == 1) {
                EXPECT_NE(result.out.find("Extending " + day + "_03_95.LO1\n"), std::string::npos)
                    << result.out;
                EXPECT_EQ(result.out.find("is already stored"), std::string::npos) << result.out;
            }
        }
        EXPECT_EQ(run("unzip", {"-p", site.hist + "/logs.zip", day + "_03_95.LO1"}).out,
                  poll + poll);
    }
    expect_all_stored_once(written, site.stored(days));
    EXPECT_EQ(left_in(site.hist), std::vector<std::string>{"logs.zip"});
    site.expect_nothing_else_touched();
}

// Row 3. A night killed just after it deleted the log, before it could
// settle its note; the mailer's next log is given the deleted log's inode
// where the file system gives it, and begins with the deleted log's very
// text. The note names the deleted log: the next night stores the new log
// whole and takes nothing back of the old one's copy.
TEST_P(IdentityProof, ANewLogOnTheInodeOfOneDeletedByAKilledNightIsStoredWhole) {
    VEK_LINUX_ONLY(kInotify);
    Site site(GetParam());
    VEK_NEEDS_SITE(site);
    const std::string first = mailer_lines("first", 3);
    const std::string next = first + mailer_line("next", 4);
    write_file(site.log(), first);
    const std::uint64_t inode = inode_of(site.log());
    NightStoppedInGrace night(site);
    ASSERT_TRUE(night.stopped());
    // The night's own deletion, then the kill before its next step.
    ASSERT_EQ(unlink(site.removing().c_str()), 0);
    night.kill_it();
    ASSERT_TRUE(exists(site.hist + "/.vek-transfer"));
    const bool reused = make_on_inode(site.log(), inode, next);
    SCOPED_TRACE(reused ? "the new log has the old one's inode"
                        : "the new log has an inode of its own");
    RunResult result = site.night("-D");
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_FALSE(exists(site.log()));
    EXPECT_EQ(read_file(site.hist + "/25_03_95.LO1"), first + next);
    expect_all_stored_once(first + next, site.stored());
    EXPECT_EQ(left_in(site.hist), std::vector<std::string>{"25_03_95.LO1"});
    site.expect_nothing_else_touched();
}

// Rows 4 and 5. A night killed inside a log's deletion leaves the log under
// the name it is deleted under. The next night puts it back where its name
// is free, else stores what it holds beyond what the note proves stored (a
// writer may have reached it in the grace) into tonight's history of its
// line, and removes it; the new log is stored and deleted as any. The line's
// history goes on: later logs are stored and deleted night after night.
TEST_P(IdentityProof, ALogLeftByAKillInsideItsDeletionIsFinishedByTheNextNight) {
    VEK_LINUX_ONLY(kInotify);
    const std::string first = mailer_lines("first", 3);
    struct Case {
        const char* what;
        std::string reached; // what a writer added to it in the grace
        std::string next;    // the mailer's new log under its name
    } cases[] = {
        {"its name free", "", ""},
        {"a writer reached it, its name free", mailer_line("reached", 4), ""},
        {"a writer reached it, a new log under its name", mailer_line("reached", 4),
         mailer_lines("next", 2)},
        {"a new log under its name", "", mailer_lines("next", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site(GetParam());
        VEK_NEEDS_SITE(site);
        write_file(site.log(), first);
        NightStoppedInGrace night(site);
        ASSERT_TRUE(night.stopped());
        night.kill_it();
        ASSERT_EQ(read_file(site.removing()), first);
        ASSERT_FALSE(exists(site.log()));
        std::ofstream(site.removing(), std::ios::binary | std::ios::app) << c.reached;
        if (!c.next.empty())
            write_file(site.log(), c.next);
        RunResult result = site.night("-D");
        EXPECT_EQ(result.exit_status, 0) << result.out;
        EXPECT_EQ(result.out.find("may not be deleted"), std::string::npos) << result.out;
        EXPECT_FALSE(exists(site.removing()));
        EXPECT_FALSE(exists(site.log()));
        std::string written = first + c.reached + c.next;
        expect_all_stored_once(written, site.stored());
        expect_a_later_log_stored_and_gone(site, written);
    }
}

// Rows 4 and 5 by hand: a log under the name it is deleted under, holding
// lines no night stored and no note names, with and without a new log under
// its name. Every line is stored and both go; later logs go too.
TEST_P(IdentityProof, ALogLeftUnderItsHiddenNameWithoutANoteIsStoredAndGoes) {
    for (bool new_log : {false, true}) {
        SCOPED_TRACE(new_log ? "a new log under its name" : "its name free");
        Site site(GetParam());
        VEK_NEEDS_SITE(site);
        const std::string left = mailer_lines("left", 3);
        const std::string next = new_log ? mailer_lines("next", 2) : "";
        write_file(site.removing(), left);
        if (new_log)
            write_file(site.log(), next);
        RunResult result = site.night("-D");
        EXPECT_EQ(result.exit_status, 0) << result.out;
        EXPECT_FALSE(exists(site.removing()));
        EXPECT_FALSE(exists(site.log()));
        std::string written = left + next;
        expect_all_stored_once(written, site.stored());
        expect_a_later_log_stored_and_gone(site, written);
    }
}

// Under the name a log is deleted under, something no night made: a FIFO,
// a folder, a second name of a file outside. It stays as it is, nothing it
// leads to is read or changed; the log beside it is refused its deletion
// as before, so it is stored and stays, and the next night stores only
// what the mailer wrote since. Once the plant is gone, so is the log.
TEST_P(IdentityProof, APlantUnderTheHiddenNameStaysUntouched) {
    VEK_LINUX_ONLY(kLinuxConditions);
    const char* plants[] = {"a FIFO", "a folder", "a second name of the canary"};
    for (const std::string plant : plants) {
        SCOPED_TRACE(plant);
        Site site(GetParam());
        VEK_NEEDS_SITE(site);
        if (plant == "a FIFO")
            ASSERT_EQ(mkfifo(site.removing().c_str(), 0644), 0);
        else if (plant == "a folder")
            make_dir(site.removing());
        else
            ASSERT_EQ(link(site.beside_home("canary").c_str(), site.removing().c_str()), 0);
        std::string written = mailer_lines("log", 3);
        write_file(site.log(), written);
        for (int night = 0; night < 2; ++night) {
            SCOPED_TRACE("night " + std::to_string(night));
            RunResult result = site.night("-D");
            EXPECT_EQ(result.exit_status, 0) << result.out;
            EXPECT_NE(result.out.find("FERRIX1.LOG stays: it may not be deleted\r\n"),
                      std::string::npos)
                << result.out;
            EXPECT_EQ(read_file(site.log()), written);
            EXPECT_EQ(read_file(site.hist + "/25_03_95.LO1"), written);
            const std::string more = mailer_line("more", night);
            std::ofstream(site.log(), std::ios::binary | std::ios::app) << more;
            written += more;
        }
        struct stat st;
        ASSERT_EQ(lstat(site.removing().c_str(), &st), 0);
        if (plant == "a FIFO")
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        else if (plant == "a folder")
            EXPECT_TRUE(S_ISDIR(st.st_mode) && list_dir(site.removing()).empty());
        else
            EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(list_dir(site.mail),
                  (std::vector<std::string>{".FERRIX1.LOG.removing", "FERRIX1.LOG"}));
        site.expect_nothing_else_touched();
        // Once the operator takes the plant away, the log goes.
        ASSERT_EQ(plant == "a folder" ? rmdir(site.removing().c_str())
                                      : unlink(site.removing().c_str()),
                  0);
        RunResult last = site.night("-D");
        EXPECT_EQ(last.exit_status, 0) << last.out;
        EXPECT_TRUE(list_dir(site.mail).empty());
        expect_all_stored_once(written, site.stored());
        EXPECT_EQ(left_in(site.hist), std::vector<std::string>{"25_03_95.LO1"});
    }
}

// Row 6. A log of 6.75 MB kept once on a history disk of about 8 MB: the
// nights after it, each finding 13 bytes more, have room for those 13 bytes,
// and the history grows by them alone.
TEST_P(IdentityProof, ALogKeptOnANearlyFullHistoryDiskCostsItsNewBytesOnly) {
    VEK_LINUX_ONLY(kLinuxHolder);
    if (GetParam() == FileSystem::plain)
        GTEST_SKIP() << "plain: the temp folder's file system is not a small one";
    // A tmpfs of 8 MiB; an ext4 image of 10 MiB leaves about as much for
    // users once its journal and the room kept for root are taken.
    const std::int64_t size = (GetParam() == FileSystem::tmpfs ? 8 : 10) << 20;
    Site site(GetParam(), size);
    VEK_NEEDS_SITE(site);
    std::string big;
    for (int n = 0; big.size() < 6750000; ++n)
        big += mailer_line("big", n);
    int held = open(site.log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(write(held, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    RunResult first = site.night("-D");
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_NE(first.out.find("FERRIX1.LOG stays: another program holds it open\r\n"),
              std::string::npos)
        << first.out;
    ASSERT_EQ(read_file(site.hist + "/25_03_95.LO1").size(), big.size());
    // Less room left than the log's size: a second whole copy cannot fit.
    RunResult room = run("df", {"--output=avail", "-B1", site.hist});
    ASSERT_EQ(room.exit_status, 0);
    ASSERT_LT(std::stoll(room.out.substr(room.out.find('\n') + 1)),
              static_cast<long long>(big.size()));
    std::string written = big;
    for (int night = 1; night <= 3; ++night) {
        SCOPED_TRACE("night " + std::to_string(night));
        char more[14];
        std::snprintf(more, sizeof more, "later %05d\r\n", night);
        ASSERT_EQ(write(held, more, 13), 13);
        written += std::string(more, 13);
        RunResult result = site.night("-D");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out.find("no room"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("Insufficient disk space"), std::string::npos) << result.err;
        EXPECT_NE(result.out.find("FERRIX1.LOG stays: another program holds it open\r\n"),
                  std::string::npos)
            << result.out;
        struct stat st;
        ASSERT_EQ(stat((site.hist + "/25_03_95.LO1").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(written.size()));
    }
    close(held);
    RunResult last = site.night("-D");
    EXPECT_EQ(last.exit_status, 0) << last.out;
    EXPECT_FALSE(exists(site.log()));
    expect_all_stored_once(written, site.stored());
    EXPECT_EQ(left_in(site.hist), std::vector<std::string>{"25_03_95.LO1"});
    site.expect_nothing_else_touched();
}

// Row 7. A history file whose name leaves no room for the hidden name it
// would be deleted under is skipped with one line and stays as it is; the
// rest of the night is packed and deleted, exit status 0, and nothing of
// the pack is left beside the archive, night after night.
TEST(IdentityProofNames, AHistoryNameTooLongForItsHiddenNameIsSkippedWithOneLine) {
    VEK_LINUX_ONLY(kLinuxNames);
    ScratchDir dir;
    const std::string hist = dir / "hist";
    make_dir(hist);
    write_file(dir / "canary", "canary\r\n");
    const std::string longest = std::string(251, 'n') + ".LO1";
    ASSERT_EQ(longest.size(), 255u);
    write_file(hist + "/" + longest, "long 1\r\n");
    const std::string skipped =
        "Skipped " + longest + ": its name is too long for the hidden name it is deleted under\n";
    for (const std::string day : {"25", "26"}) {
        SCOPED_TRACE("day " + day);
        write_file(hist + "/" + day + "_03_95.LO2", "line 2 of " + day + "\r\n");
        RunResult result =
            run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, RunOptions{.cwd = hist});
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_EQ(result.out, skipped + "Adding " + day + "_03_95.LO2\n");
        EXPECT_EQ(read_file(hist + "/" + longest), "long 1\r\n");
        EXPECT_EQ(left_in(hist), (std::vector<std::string>{"logs.zip", longest}));
        EXPECT_EQ(run("unzip", {"-p", hist + "/logs.zip", day + "_03_95.LO2"}).out,
                  "line 2 of " + day + "\r\n");
    }
    EXPECT_EQ(run("unzip", {"-Z1", hist + "/logs.zip"}).out, "25_03_95.LO2\n26_03_95.LO2\n");
    EXPECT_EQ(read_file(dir / "canary"), "canary\r\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"canary", "hist"}));
}

// Row 7. A name's control bytes reach the screen as ?: C0 controls, DEL, the
// C1 controls as bytes (0x9b begins a sequence on an 8-bit terminal) and as
// UTF-8; letters beyond ASCII, in UTF-8 or not, are shown as they are. The
// files are packed under their own names.
TEST(IdentityProofNames, ControlBytesInANameReachTheScreenAsQuestionMarks) {
    VEK_LINUX_ONLY(kLinuxNames);
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"a\x9b"
         "2Jb.LO1",
         "a?2Jb.LO1"},
        {"\x80\x85\x9f.LO2", "???.LO2"},
        {"u\xc2\x85v\xc2\x9b.LO3", "u?v?.LO3"},
        {"\x1b[2J\x7f.LO4", "?[2J?.LO4"},
        {"\xc3\xa9t\xc3\xa9.LO5", "\xc3\xa9t\xc3\xa9.LO5"},
        {"\xa0\xe9t\xe9.LO6", "\xa0\xe9t\xe9.LO6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ScratchDir dir;
        write_file(dir / c.name, "text of " + c.shown + "\r\n");
        RunResult result =
            run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, RunOptions{.cwd = dir.path()});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, "Adding " + c.shown + "\n");
        EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{"logs.zip"});
        EXPECT_EQ(run("python3", {"-c",
                                  "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                  "sys.stdout.buffer.write(z.read(z.infolist()[0]))",
                                  dir / "logs.zip"})
                      .out,
                  "text of " + c.shown + "\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(OnFileSystem, IdentityProof,
                         ::testing::Values(FileSystem::plain, FileSystem::tmpfs,
                                           FileSystem::no_births),
                         param_name);
