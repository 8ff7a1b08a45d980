// Every byte the mailer writes ends up in the history once, whatever the
// mailer does: hold its log open day and night and write through the night,
// write the same text on several nights of a day, have its log cut short
// while it is stored, leave a log of holes a terabyte long.
#include "test_support.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vek::test;

namespace {

struct Plot {
    ScratchDir dir;
    std::string cfg = dir / "cfg";
    std::string mail = dir / "mail";
    std::string hist = dir / "hist";

    Plot() {
        for (const std::string& d : {cfg, mail, hist})
            make_dir(d);
        write_file(cfg + "/vek.cfg", "../mail/\r\n../hist/\r\n");
    }

    RunResult night(const std::string& switches, const std::string& day = "25",
                    const std::optional<std::string>& comspec = std::nullopt) const {
        RunOptions options{.cwd = cfg,
                           .env = {{"COMSPEC", comspec}},
                           .prefix = faketime("1995-03-" + day + " 10:00:00")};
        return run(vek_program(), {switches}, options);
    }

    std::string history_of_line_1(const std::vector<std::string>& days) const {
        return vek::test::history_of_line_1(hist, days);
    }
};

std::string mailer_line(int n) {
    return "+ 25 Mar 02:" + std::to_string(10 + n % 50) + ":07 call " + std::to_string(n) +
           " CONNECT 28800\r\n";
}

// A mailer in a process of its own that writes a line every few
// milliseconds to FERRIX1.LOG until told to stop: holding the log open all
// the while, or opening it for each line as a scheduler's job would.
class Mailer {
  public:
    Mailer(const std::string& log, bool holds_open, const std::string& stop)
        : stop_(stop), count_file_(stop + ".count") {
        pid_ = fork();
        if (pid_ != 0)
            return;
        int held = -1;
        int n = 0;
        for (; !exists(stop_); ++n) {
            int fd = holds_open && held >= 0
                         ? held
                         : open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                _exit(2);
            const std::string line = mailer_line(n);
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                _exit(3);
            if (holds_open)
                held = fd;
            else
                close(fd);
            usleep(2000);
        }
        write_file(count_file_, std::to_string(n));
        _exit(0);
    }

    // Stops it; every line it wrote, in order.
    std::string stop() {
        write_file(stop_, "");
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string all;
        for (int n = 0, count = std::stoi(read_file(count_file_)); n < count; ++n)
            all += mailer_line(n);
        return all;
    }

  private:
    pid_t pid_ = -1;
    std::string stop_;
    std::string count_file_;
};

} // namespace

// A mailer that runs day and night writes before, during and after the
// nights. A log it holds open is never deleted (what it wrote afterwards
// would go into a deleted file): it stays, the night says so, and the next
// night stores only what came after. Once the mailer lets go, the log goes.
TEST(KeptLogs, AMailerWritingThroughTheNightsHasEveryLineStoredOnce) {
    VEK_LINUX_ONLY(kLinuxHolder);
    for (bool holds_open : {true, false}) {
        SCOPED_TRACE(holds_open ? "the mailer holds its log open" : "it opens it for each line");
        Plot p;
        Mailer mailer(p.mail + "/FERRIX1.LOG", holds_open, p.dir / "stop");
        usleep(50 * 1000);
        const std::vector<std::string> days = {"25", "25", "26", "26", "27"};
        for (std::size_t i = 0; i + 1 < days.size(); ++i) {
            RunResult night = p.night(i % 2 ? "-DP" : "-D", days[i]);
            EXPECT_EQ(night.exit_status, 0);
            // Held open, or written to while it was stored.
            const bool told = night.out.find("FERRIX1.LOG stays: ") != std::string::npos;
            if (holds_open) {
                EXPECT_TRUE(told) << "night " << i << ": " << night.out;
            }
            usleep(30 * 1000);
        }
        const std::string written = mailer.stop();
        EXPECT_EQ(p.night("-DP", days.back()).exit_status, 0);
        EXPECT_FALSE(exists(p.mail + "/FERRIX1.LOG"));
        const std::string stored = p.history_of_line_1({"25", "26", "27"});
        EXPECT_TRUE(stored == written)
            << stored.size() << " bytes stored of " << written.size() << " written";
        EXPECT_EQ(left_in(p.hist), std::vector<std::string>{"logs.zip"});
    }
}

// The same text on several nights of one day (a line with no time in it)
// is each night's text: every night's is stored.
TEST(KeptLogs, TheSameTextOnSeveralNightsOfADayIsStoredEachNight) {
    Plot p;
    const std::string poll = "poll ok\r\n";
    for (int night = 0; night < 3; ++night) {
        write_file(p.mail + "/FERRIX1.LOG", poll);
        EXPECT_EQ(p.night("-DP").exit_status, 0);
        EXPECT_FALSE(exists(p.mail + "/FERRIX1.LOG")) << "night " << night;
    }
    EXPECT_EQ(p.history_of_line_1({"25"}), poll + poll + poll);
}

// A log cut short while it was stored: the part appended stays (the log no
// longer holds it), what the log still holds is known to be stored, and the
// log goes. Nothing of it is stored twice by a later night.
TEST(KeptLogs, ALogCutShortWhileItWasStoredIsStoredOnce) {
    VEK_LINUX_ONLY(kShellInterpreter);
    Plot p;
    std::string long_log;
    for (int n = 0; n < 400; ++n)
        long_log += mailer_line(n);
    write_file(p.mail + "/FERRIX1.LOG", long_log);
    // An interpreter that appends the log's first 4000 bytes while the
    // mailer cuts it to its first 100.
    const std::string interpreter = p.dir / "cut-type";
    write_file(interpreter, "#!/bin/sh\n"
                            "set -- $2\n"
                            "[ \"$1\" = Type ] || exit 0\n"
                            "head -c 4000 \"$2\" >>\"${3#>>}\"\n"
                            "truncate -s 100 \"$2\" 2>/dev/null\n");
    chmod(interpreter.c_str(), 0755);
    EXPECT_EQ(p.night("-D", "25", interpreter).exit_status, 0);
    EXPECT_EQ(read_file(p.hist + "/25_03_95.LO1"), long_log.substr(0, 4000));
    EXPECT_FALSE(exists(p.mail + "/FERRIX1.LOG"));
    write_file(p.mail + "/FERRIX1.LOG", "+ 25 Mar 05:00:00 later\r\n");
    EXPECT_EQ(p.night("-D").exit_status, 0);
    EXPECT_EQ(read_file(p.hist + "/25_03_95.LO1"),
              long_log.substr(0, 4000) + "+ 25 Mar 05:00:00 later\r\n");
}

// A log of holes a terabyte long would fill the room the file system keeps
// for root: it is not copied, the night says so, and the log stays.
TEST(KeptLogs, ALogLargerThanTheRoomLeftIsNotCopied) {
    Plot p;
    const std::string log = p.mail + "/FERRIX1.LOG";
    write_file(log, "");
    ASSERT_EQ(truncate(log.c_str(), off_t{1} << 40), 0);
    write_file(p.mail + "/FERRIX2.LOG", "+ 25 Mar 02:12:07 line 2\r\n");
    RunResult result = p.night("-D");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.out.find("FERRIX1.LOG stays: the history's disk has no room for it\r\n"),
              std::string::npos)
        << result.out;
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t{1} << 40);
    EXPECT_FALSE(exists(p.hist + "/25_03_95.LO1"));
    EXPECT_EQ(read_file(p.hist + "/25_03_95.LO2"), "+ 25 Mar 02:12:07 line 2\r\n");
    // The interpreter refuses such a copy of its own, touching nothing.
    write_file(p.hist + "/target", "kept\r\n");
    RunResult type = run(command_program(), {"/C", "TYPE " + log + " >>" + p.hist + "/target"});
    EXPECT_EQ(type.exit_status, 1);
    EXPECT_EQ(type.err, "Insufficient disk space - " + p.hist + "/target\n");
    EXPECT_EQ(read_file(p.hist + "/target"), "kept\r\n");
}

// A log that another program holds open, quiet through the night: the lease
// the night would delete it under is refused, so it stays, and each night
// stores only what was written since; once let go, it goes.
TEST(KeptLogs, ALogHeldOpenIsStoredButNeverDeleted) {
    VEK_LINUX_ONLY(kLinuxHolder);
    Plot p;
    const std::string log = p.mail + "/FERRIX1.LOG";
    int held = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    std::string written;
    auto mailer_writes = [&](int n) {
        const std::string line = mailer_line(n);
        ASSERT_EQ(write(held, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        written += line;
    };
    for (int night = 0; night < 3; ++night) {
        mailer_writes(night);
        RunResult result = p.night("-D");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_NE(result.out.find("Let's store FERRIX1.LOG\r\n"
                                  "FERRIX1.LOG stays: another program holds it open\r\n"
                                  "FERRIX1.Log Changed"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(read_file(log), written);
        EXPECT_EQ(read_file(p.hist + "/25_03_95.LO1"), written) << "night " << night;
    }
    close(held);
    EXPECT_EQ(p.night("-D").exit_status, 0);
    EXPECT_FALSE(exists(log));
    EXPECT_EQ(read_file(p.hist + "/25_03_95.LO1"), written);
    EXPECT_EQ(left_in(p.hist), std::vector<std::string>{"25_03_95.LO1"});
}

// A run stopped while it deleted a log leaves it under its hidden name. The
// next run finishes it: back under its name where that is free, so it is
// stored and deleted as any log; else, the mailer having begun a new log,
// what the old one holds is stored before the new one, and it goes. A link
// or a directory under the hidden name stays as it is, and the log's own
// deletion is still refused while it stands there.
TEST(KeptLogs, ALogLeftUnderItsHiddenNameIsFinishedByTheNextNight) {
    VEK_LINUX_ONLY("a log is renamed for its deletion on Linux only; Windows deletes it "
                   "through a handle that shares nothing");
    const std::string old_lines = mailer_line(1) + mailer_line(2);
    const std::string new_lines = mailer_line(3);
    enum class Left { regular_alone, regular_and_new_log, link, directory };
    struct Case {
        const char* what;
        Left left;
        std::string history;
        std::vector<std::string> mail_after;
        std::string said;
    } cases[] = {
        {"no new log: put back, stored and deleted", Left::regular_alone, old_lines, {}, ""},
        {"a new log: the old one stored first, both deleted", Left::regular_and_new_log,
         old_lines + new_lines, {}, ""},
        {"a link under the hidden name stays", Left::link, new_lines,
         {".FERRIX1.LOG.removing", "FERRIX1.LOG"}, "FERRIX1.LOG stays: it may not be deleted"},
        {"a directory under the hidden name stays", Left::directory, new_lines,
         {".FERRIX1.LOG.removing", "FERRIX1.LOG"}, "FERRIX1.LOG stays: it may not be deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plot plot;
        ScratchDir outside;
        write_file(outside / "canary", old_lines);
        const std::string hidden = plot.mail + "/.FERRIX1.LOG.removing";
        switch (c.left) {
        case Left::regular_alone:
            write_file(hidden, old_lines);
            break;
        case Left::regular_and_new_log:
            write_file(hidden, old_lines);
            write_file(plot.mail + "/FERRIX1.LOG", new_lines);
            break;
        case Left::link:
            ASSERT_EQ(symlink((outside / "canary").c_str(), hidden.c_str()), 0);
            write_file(plot.mail + "/FERRIX1.LOG", new_lines);
            break;
        case Left::directory:
            make_dir(hidden);
            write_file(plot.mail + "/FERRIX1.LOG", new_lines);
            break;
        }
        RunResult night = plot.night("-D");
        EXPECT_EQ(night.exit_status, 0);
        EXPECT_EQ(read_file(plot.hist + "/25_03_95.LO1"), c.history);
        EXPECT_EQ(list_dir(plot.mail), c.mail_after);
        if (!c.said.empty()) {
            EXPECT_NE(night.out.find(c.said), std::string::npos) << night.out;
        }
        EXPECT_EQ(read_file(outside / "canary"), old_lines);
        // A log that stays is noted with what of it is stored.
        EXPECT_EQ(exists(plot.hist + "/.vek-transfer"), !c.mail_after.empty());
    }
}
