// Configuration files written to make a command line do something else: the
// prefixes are text and nothing more. No program but the bundled ones runs,
// the run ends normally and no log is lost.
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vek::test;

namespace {

const std::string march_25_1995 = "1995-03-25 10:00:00";

std::string log_text(int line) {
    return "+ 25 Mar 02:1" + std::to_string(line) + ":07 CONNECT 28800 on line " +
           std::to_string(line) + "\r\n";
}

// The programs such prefixes would try to start, each recording that it ran.
void plant_canaries(const std::string& bin, const std::string& record) {
    make_dir(bin);
    for (const char* name : {"touch", "rm", "sh", "bash", "echo", "id", "cat", "ls", "cp", "mv",
                             "dd", "type", "x", "q", "b", "quoted"}) {
        std::string path = bin + "/" + name;
        write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >>'" + record + "'\n");
        chmod(path.c_str(), 0755);
    }
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every archive the packing made under `root`.
std::vector<std::string> archives_under(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_regular_file(ignored) && it->path().filename() == "logs.zip")
            found.push_back(it->path());
    }
    return found;
}

// Whether an archive under `root` holds an entry `name` with `content`.
bool in_an_archive(const std::string& root, const std::string& name, const std::string& content) {
    for (const std::string& archive : archives_under(root)) {
        RunResult entry = run("unzip", {"-p", archive, name});
        if (entry.exit_status == 0 && entry.out == content)
            return true;
    }
    return false;
}

// Whether some history file of `line` under `root`, or its entry in an
// archive there, holds exactly the log.
bool stored_in_history(const std::string& root, int line) {
    std::error_code ignored;
    std::string wanted = "25_03_95.LO" + std::to_string(line);
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_regular_file(ignored) && it->path().filename() == wanted &&
            read_file(it->path()) == log_text(line))
            return true;
    }
    return in_an_archive(root, wanted, log_text(line));
}

bool any_file_named(const std::string& root, const std::string& name) {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->path().filename() == name)
            return true;
    }
    return false;
}

// Windows names no file with a quote, a bar or a control character in it,
// and a Linux name of other bytes than ASCII reaches it under another name.
bool windows_can_name(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 &&
               std::string_view("\"*:<>?\\|").find(c) == std::string_view::npos;
    });
}

bool read_back_as_written(const std::string& text) {
    return text.find_first_of(" \t>") == std::string::npos && text.size() < 40 &&
           (!on_windows() || windows_can_name(text));
}

} // namespace

TEST(HostileConfiguration, PrefixesAreOnlyText) {
    const std::string hostile[] = {
        ";",
        "a;touch pwned;",
        ";touch",
        "|cat",
        "x|sh",
        "&id",
        "a&&echo",
        "$(touch pwned)",
        "$(id)",
        "`id`",
        "`touch pwned`",
        "\"quoted\"",
        "\"",
        "..",
        "../..",
        "a\nb",
        "\n;touch pwned\n",
        ">x",
        ">>b",
        "q>",
        std::string(10000, 'h'),
        std::string(10000, ';'),
        "\xff\xfe\x80\xc3(",
        "\xc0\xaf..",
    };
    enum Role { home, history, both };
    for (const std::string& text : hostile) {
        for (Role role : {home, history, both}) {
            std::string what = "prefix '" + text.substr(0, 40) + "' as " +
                               (role == home      ? "home"
                                : role == history ? "history"
                                                  : "both");
            // One level down, so that "../.." still lands in the scratch.
            ScratchDir scratch;
            make_dir(scratch / "night");
            struct {
                std::string root;
                std::string operator/(const std::string& relative) const {
                    return root + "/" + relative;
                }
                const std::string& path() const { return root; }
            } dir{scratch / "night"};
            make_dir(dir / "cfg");
            make_dir(dir / "mail");
            make_dir(dir / "hist");
            // Where the text can name a directory, it does, so the run gets as
            // far as the text lets it.
            std::string named = dir / ("cfg/" + text);
            if (text.size() < 200 && text.find('/') == std::string::npos && !is_directory(named))
                mkdir(named.c_str(), 0755);
            bool directory = is_directory(named);
            std::string prefix = directory ? text + "/" : text;
            std::string home_dir = role == history ? "../mail/" : prefix;
            std::string history_dir = role == home ? "../hist/" : prefix;
            std::string logs = role != history && directory ? named : dir / "mail";
            for (int line = 1; line <= 4; ++line)
                write_file(logs + "/FERRIX" + std::to_string(line) + ".LOG", log_text(line));
            write_file(dir / "cfg/vek.cfg", home_dir + "\r\n" + history_dir + "\r\n");
            plant_canaries(dir / "bin", dir / "canary");

            const char* path = std::getenv("PATH");
            RunOptions options{
                .cwd = dir / "cfg",
                .env = {{"COMSPEC", std::nullopt},
                        {"PATH", dir / "bin" + ":" + (path ? path : "/usr/bin:/bin")}},
                .prefix = faketime(march_25_1995)};
            RunResult result = run(vek_program(), {"-DP"}, options);

            EXPECT_EQ(result.exit_status, 0) << what << ": " << result.err;
            EXPECT_FALSE(exists(dir / "canary"))
                << what << ": ran " << (exists(dir / "canary") ? read_file(dir / "canary") : "");
            EXPECT_FALSE(any_file_named(scratch.path(), "pwned")) << what;
            EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << what << result.err;
            EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << what << result.err;
            for (const std::string& archive : archives_under(scratch.path())) {
                RunResult test = run("unzip", {"-tq", archive});
                EXPECT_EQ(test.exit_status, 0) << what << ": " << archive << "\n" << test.out;
            }
            for (int line = 1; line <= 4; ++line) {
                std::string log = logs + "/FERRIX" + std::to_string(line) + ".LOG";
                // Where the logs and the history share a directory, the
                // packing's pattern takes in a log that stayed, so it is kept
                // in the archive under its own name.
                std::string log_name = "FERRIX" + std::to_string(line) + ".LOG";
                bool kept =
                    (exists(log) && read_file(log) == log_text(line)) ||
                    (!exists(log) && in_an_archive(scratch.path(), log_name, log_text(line)));
                EXPECT_TRUE(kept || (!exists(log) && stored_in_history(scratch.path(), line)))
                    << what << ": line " << line << "'s log is neither kept nor stored";
                // A prefix that a command line reads back as written is simply a
                // name: its logs are stored and deleted as any others.
                if (directory && read_back_as_written(text)) {
                    EXPECT_FALSE(exists(log)) << what << " line " << line;
                    EXPECT_TRUE(stored_in_history(scratch.path(), line))
                        << what << " line " << line;
                }
            }
        }
    }
}

// The command line reads " m/FERRIX1.LOG" as "m/FERRIX1.LOG", and so does
// the night: the log the interpreter stores is the one it deletes, once,
// and the one the prefix spells out with its blank is never touched.
TEST(HostileConfiguration, ABlankBeforeTheHomePrefixNamesTheLogTheInterpreterReads) {
    for (const std::string& home : {std::string(" m/"), std::string("\tm/")}) {
        SCOPED_TRACE("home '" + home + "'");
        ScratchDir dir;
        make_dir(dir / "cfg/ m");
        make_dir(dir / "cfg/m");
        make_dir(dir / "hist");
        write_file(dir / "cfg/ m/FERRIX1.LOG", "named one\r\n");
        write_file(dir / "cfg/vek.cfg", home + "\r\n../hist/\r\n");
        RunOptions options{.cwd = dir / "cfg",
                           .env = {{"COMSPEC", std::nullopt}},
                           .prefix = faketime(march_25_1995)};
        for (int night = 0; night < 2; ++night) {
            write_file(dir / "cfg/m/FERRIX1.LOG", "night " + std::to_string(night) + "\r\n");
            EXPECT_EQ(run(vek_program(), {"-D"}, options).exit_status, 0);
            EXPECT_FALSE(exists(dir / "cfg/m/FERRIX1.LOG")) << "night " << night;
        }
        EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"), "night 0\r\nnight 1\r\n");
        EXPECT_EQ(read_file(dir / "cfg/ m/FERRIX1.LOG"), "named one\r\n");
    }
}

// The same prefixes with links planted where they lead, as whoever may write
// there would: under today's history names, the transfer note and a mailer
// log, all aiming at files elsewhere. Nothing elsewhere changes, whatever
// the prefix.
TEST(HostileConfiguration, LinksPlantedWhereThePrefixesLeadTouchNothingElsewhere) {
    VEK_LINUX_ONLY(kSymbolicLinks);
    const std::string hostile[] = {
        "..", "../..", "\"quoted\"", ">x", ">>b", "q>", "a;touch pwned;", "$(id)", "`id`", "x|sh",
    };
    const std::string canary_text = "canary\n";
    const std::string secret_text = "secret\n";
    for (const std::string& text : hostile) {
        SCOPED_TRACE("prefix '" + text + "'");
        ScratchDir elsewhere;
        write_file(elsewhere / "canary", canary_text);
        write_file(elsewhere / "secret", secret_text);
        chmod((elsewhere / "secret").c_str(), 0600);
        ScratchDir scratch;
        make_dir(scratch / "night");
        std::string night = scratch / "night";
        make_dir(night + "/cfg");
        make_dir(night + "/mail");
        std::string named = night + "/cfg/" + text;
        if (text.find('/') == std::string::npos && !is_directory(named))
            mkdir(named.c_str(), 0755);
        ASSERT_TRUE(is_directory(named));
        std::string history = named;
        write_file(night + "/cfg/vek.cfg", "../mail/\r\n" + text + "/\r\n");
        for (int line = 1; line <= 4; ++line)
            write_file(night + "/mail/FERRIX" + std::to_string(line) + ".LOG", log_text(line));
        unlink((night + "/mail/FERRIX2.LOG").c_str());
        ASSERT_EQ(symlink((elsewhere / "secret").c_str(), (night + "/mail/FERRIX2.LOG").c_str()),
                  0);
        ASSERT_EQ(symlink((elsewhere / "canary").c_str(), (history + "/25_03_95.lo1").c_str()), 0);
        ASSERT_EQ(symlink((elsewhere / "canary").c_str(), (history + "/.vek-transfer").c_str()), 0);
        plant_canaries(night + "/bin", night + "/ran");
        const char* path = std::getenv("PATH");
        RunOptions options{.cwd = night + "/cfg",
                           .env = {{"COMSPEC", std::nullopt},
                                   {"PATH", night + "/bin:" + (path ? path : "/usr/bin:/bin")}},
                           .prefix = faketime(march_25_1995)};
        RunResult result = run(vek_program(), {"-D"}, options);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_FALSE(exists(night + "/ran"));
        EXPECT_EQ(read_file(elsewhere / "canary"), canary_text);
        EXPECT_EQ(read_file(elsewhere / "secret"), secret_text);
        EXPECT_EQ(list_dir(elsewhere.path()), (std::vector<std::string>{"canary", "secret"}));
        // The log that could not be stored stays; the linked log stays a link.
        EXPECT_EQ(read_file(night + "/mail/FERRIX1.LOG"), log_text(1));
        struct stat st;
        ASSERT_EQ(lstat((night + "/mail/FERRIX2.LOG").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // Where the interpreter reads a history file from the line, the note
        // planted there is removed, never followed; where it reads none, the
        // night does not touch that directory at all.
        if (read_back_as_written(text)) {
            EXPECT_EQ(lstat((history + "/.vek-transfer").c_str(), &st), -1);
        } else if (lstat((history + "/.vek-transfer").c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
        for (int line : {3, 4}) {
            bool stored = !exists(night + "/mail/FERRIX" + std::to_string(line) + ".LOG");
            if (read_back_as_written(text)) {
                EXPECT_TRUE(stored) << "line " << line;
                EXPECT_EQ(read_file(history + "/25_03_95.LO" + std::to_string(line)),
                          log_text(line));
            }
        }
    }
}
