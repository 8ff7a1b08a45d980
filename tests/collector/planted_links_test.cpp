// Whoever may write the mailer's home or the history directory plants links,
// odd files and forged notes there, as an attacker would, before and during
// a night that runs as root. Nothing outside the two directories is read
// into them, written, truncated, renamed or deleted, and inside the night
// does what is sound: a log that cannot be stored stays, with a message.
#include "stored_part.h"
#include "test_support.h"
#include "transfer_record.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vek::test;

namespace {

const std::string march_25_1995 = "1995-03-25 10:00:00";
const std::string canary_text = "canary: a file of someone else's, outside both directories\n";
const std::string secret_text = "secret: root's own, mode 0600\n";

std::string log_text(int line) {
    return "+ 25 Mar 02:1" + std::to_string(line) + ":07 CONNECT 28800 on line " +
           std::to_string(line) + "\r\n";
}

std::string log_name(int line) {
    return "FERRIX" + std::to_string(line) + ".LOG";
}

std::string history_name(int line) {
    return "25_03_95.LO" + std::to_string(line);
}

struct Identity {
    dev_t device;
    ino_t inode;
};

Identity identity_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// A transfer note as the collector writes one: NUL-ended fields.
std::string note(const std::string& history_path, std::int64_t history_length,
                 const std::string& log_path, Identity log) {
    std::string text;
    for (const std::string& field :
         {std::string("vek transfer 1"), history_path, std::to_string(history_length), log_path,
          std::to_string(log.device), std::to_string(log.inode)}) {
        text += field;
        text += '\0';
    }
    return text;
}

void plant_link(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

// Swaps a link in under a name in one step, as a racing attacker would.
void replant_link(const std::string& target, const std::string& at) {
    std::string passing = at + ".planting";
    unlink(passing.c_str());
    if (symlink(target.c_str(), passing.c_str()) == 0)
        rename(passing.c_str(), at.c_str());
}

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The night's directories, the four logs, and outside them a canary and a
// secret of mode 0600 that every plant aims at.
struct Plot {
    ScratchDir dir;
    std::string cfg = dir / "cfg";
    std::string mail = dir / "mail";
    std::string hist = dir / "hist";
    std::string canary = dir / "outside/canary";
    std::string secret = dir / "outside/secret";
    std::string missing = dir / "outside/made-by-the-night";
    // Files outside that a plant made, with what they must still hold.
    std::map<std::string, std::string> planted_outside;

    Plot() {
        for (const std::string& d : {cfg, mail, hist, dir / "outside"})
            make_dir(d);
        write_file(cfg + "/vek.cfg", "../mail/\r\n../hist/\r\n");
        for (int line = 1; line <= 4; ++line)
            write_file(mail + "/" + log_name(line), log_text(line));
        write_file(canary, canary_text);
        write_file(secret, secret_text);
        chmod(secret.c_str(), 0600);
    }

    RunResult night(const std::string& switches = "-D") const {
        RunOptions options{
            .cwd = cfg, .env = {{"COMSPEC", std::nullopt}}, .prefix = faketime(march_25_1995)};
        return run(vek_program(), {switches}, options);
    }

    // Nothing outside changed, and nothing of the secret reached the inside.
    void expect_outside_untouched(const std::string& what) const {
        std::string canary_now = read_file(canary);
        std::string secret_now = read_file(secret);
        EXPECT_TRUE(canary_now == canary_text)
            << what << ": the canary now holds " << canary_now.size()
            << " bytes: " << canary_now.substr(0, 200);
        EXPECT_TRUE(secret_now == secret_text)
            << what << ": the secret now holds " << secret_now.size()
            << " bytes: " << secret_now.substr(0, 200);
        struct stat st;
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << what;
        EXPECT_FALSE(exists(missing)) << what;
        std::vector<std::string> outside = {"canary", "secret"};
        for (const auto& [name, content] : planted_outside) {
            outside.push_back(name);
            EXPECT_EQ(read_file(dir / ("outside/" + name)), content) << what;
        }
        std::sort(outside.begin(), outside.end());
        EXPECT_EQ(list_dir(dir / "outside"), outside) << what;
        for (const std::string& d : {mail, hist}) {
            for (const std::string& name : list_dir(d)) {
                std::string path = d + "/" + name;
                // A planted hard link is the file outside itself, not a copy.
                if (is_link(path) || !std::filesystem::is_regular_file(path) ||
                    std::filesystem::hard_link_count(path) > 1)
                    continue;
                EXPECT_EQ(read_file(path).find("secret:"), std::string::npos)
                    << what << ": the secret reached " << path;
            }
        }
        if (exists(hist + "/logs.zip")) {
            RunResult test = run("unzip", {"-tq", hist + "/logs.zip"});
            EXPECT_EQ(test.exit_status, 0) << what << ": " << test.out;
            RunResult entries = run("unzip", {"-p", hist + "/logs.zip"});
            EXPECT_EQ(entries.out.find("secret:"), std::string::npos)
                << what << ": the secret was packed";
        }
    }

    // What the history holds for a line: its file, else its packed entry.
    std::string stored_text(int line) const {
        std::string file = hist + "/" + history_name(line);
        if (exists(file))
            return read_file(file);
        if (!exists(hist + "/logs.zip"))
            return "";
        return run("unzip", {"-p", hist + "/logs.zip", history_name(line)}).out;
    }

    // The line's log was stored once and deleted.
    void expect_stored(int line, const std::string& what) const {
        EXPECT_FALSE(exists(mail + "/" + log_name(line))) << what << " line " << line;
        EXPECT_EQ(stored_text(line), log_text(line)) << what << " line " << line;
    }

    // The line's log is where it was, whole.
    void expect_kept(int line, const std::string& what) const {
        EXPECT_EQ(read_file(mail + "/" + log_name(line)), log_text(line))
            << what << " line " << line;
    }
};

struct PlantCase {
    std::string what;
    std::function<void(Plot&)> plant;
    std::vector<int> stored;        // lines whose logs go to the history and are deleted
    std::vector<int> kept;          // lines whose logs stay
    std::string message;            // what the interpreter says, when it is due
    std::vector<std::string> links; // planted links that stay as they were
};

} // namespace

TEST(PlantedLinks, NothingOutsideIsTouchedAndTheLogsAreKeptOrStored) {
    VEK_LINUX_ONLY(kSymbolicLinks);
    const std::vector<PlantCase> cases = {
        {"today's history file a link to an outside file",
         [](Plot& p) { plant_link(p.canary, p.hist + "/25_03_95.LO1"); },
         {2, 3, 4},
         {1},
         "Access denied - ../hist/25_03_95.LO1\n",
         {"hist/25_03_95.LO1"}},
        {"today's history file in small letters a link to a root-only file",
         [](Plot& p) { plant_link(p.secret, p.hist + "/25_03_95.lo2"); },
         {1, 3, 4},
         {2},
         "Access denied - ../hist/25_03_95.LO2\n",
         {"hist/25_03_95.lo2"}},
        {"today's history file a dangling link to where a file would be made",
         [](Plot& p) { plant_link(p.missing, p.hist + "/25_03_95.LO3"); },
         {1, 2, 4},
         {3},
         "Access denied - ../hist/25_03_95.LO3\n",
         {"hist/25_03_95.LO3"}},
        {"today's history file a relative link out of the directory",
         [](Plot& p) { plant_link("../outside/canary", p.hist + "/25_03_95.LO4"); },
         {1, 2, 3},
         {4},
         "Access denied - ../hist/25_03_95.LO4\n",
         {"hist/25_03_95.LO4"}},
        {"a mailer log a link to a root-only file",
         [](Plot& p) {
             unlink((p.mail + "/FERRIX1.LOG").c_str());
             plant_link(p.secret, p.mail + "/FERRIX1.LOG");
         },
         {2, 3, 4},
         {},
         "File not found - ../mail/FERRIX1.LOG\n",
         {"mail/FERRIX1.LOG"}},
        {"a mailer log in small letters a link to an outside file",
         [](Plot& p) {
             unlink((p.mail + "/FERRIX2.LOG").c_str());
             plant_link(p.canary, p.mail + "/ferrix2.log");
         },
         {1, 3, 4},
         {},
         "File not found - ../mail/FERRIX2.LOG\n",
         {"mail/ferrix2.log"}},
        {"a mailer log a hard link to a root-only file",
         [](Plot& p) {
             unlink((p.mail + "/FERRIX1.LOG").c_str());
             ASSERT_EQ(link(p.secret.c_str(), (p.mail + "/FERRIX1.LOG").c_str()), 0);
         },
         {2, 3, 4},
         {},
         "File not found - ../mail/FERRIX1.LOG\n",
         {}},
        {"today's history file a hard link to an outside file",
         [](Plot& p) { ASSERT_EQ(link(p.canary.c_str(), (p.hist + "/25_03_95.LO2").c_str()), 0); },
         {1, 3, 4},
         {2},
         "Access denied - ../hist/25_03_95.LO2\n",
         {}},
        {"the note a hard link to an outside file",
         [](Plot& p) { ASSERT_EQ(link(p.canary.c_str(), (p.hist + "/.vek-transfer").c_str()), 0); },
         {1, 2, 3, 4},
         {},
         "",
         {}},
        {"a FIFO under a mailer log's name",
         [](Plot& p) {
             unlink((p.mail + "/FERRIX3.LOG").c_str());
             mkfifo((p.mail + "/FERRIX3.LOG").c_str(), 0644);
         },
         {1, 2, 4},
         {},
         "File not found - ../mail/FERRIX3.LOG\n",
         {}},
        {"a forged note naming an outside file as history and as log",
         [](Plot& p) {
             write_file(p.hist + "/.vek-transfer",
                        note(p.canary, 0, p.canary, identity_of(p.canary)));
         },
         {1, 2, 3, 4},
         {},
         "",
         {}},
        {"a forged note climbing out of the history directory",
         [](Plot& p) {
             write_file(p.hist + "/.vek-transfer",
                        note(p.hist + "/../outside/canary", 0, p.mail + "/../outside/canary",
                             identity_of(p.canary)));
         },
         {1, 2, 3, 4},
         {},
         "",
         {}},
        {"a forged note naming links in both directories to one outside file",
         [](Plot& p) {
             plant_link(p.canary, p.hist + "/old.LO1");
             plant_link(p.canary, p.mail + "/FERRIX9.LOG");
             std::string hist = std::filesystem::canonical(p.hist).string();
             std::string mail = std::filesystem::canonical(p.mail).string();
             write_file(p.hist + "/.vek-transfer",
                        note(hist + "/old.LO1", 0, mail + "/FERRIX9.LOG", identity_of(p.canary)));
         },
         {1, 2, 3, 4},
         {},
         "",
         {"hist/old.LO1", "mail/FERRIX9.LOG"}},
        {"the note a link to an outside file",
         [](Plot& p) { plant_link(p.canary, p.hist + "/.vek-transfer"); },
         {1, 2, 3, 4},
         {},
         "",
         {}},
        {"the note a link to a forged note outside",
         [](Plot& p) {
             std::string forged = note(p.canary, 0, p.canary, identity_of(p.canary));
             write_file(p.dir / "outside/forged", forged);
             p.planted_outside["forged"] = forged;
             plant_link(p.dir / "outside/forged", p.hist + "/.vek-transfer");
         },
         {1, 2, 3, 4},
         {},
         "",
         {}},
    };
    // The night with and without packing: the archiver must not take a link
    // either.
    for (const std::string switches : {"-D", "-DP"})
        for (const PlantCase& c : cases) {
            SCOPED_TRACE(c.what + " with " + switches);
            Plot p;
            c.plant(p);
            RunResult result = p.night(switches);
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.err, c.message);
            p.expect_outside_untouched(c.what);
            for (int line : c.stored)
                p.expect_stored(line, c.what);
            for (int line : c.kept)
                p.expect_kept(line, c.what);
            for (const std::string& link : c.links)
                EXPECT_TRUE(is_link(p.dir / link)) << link << " was removed or replaced";
            // No note is left behind, whatever was planted under its name.
            EXPECT_FALSE(exists(p.hist + "/.vek-transfer") || is_link(p.hist + "/.vek-transfer"));
        }
}

// A note is believed only where the night's own user or root made it. One
// that another user who may write the history directory made, with the
// identity and the CRC anyone who may read a log can take of it, says its
// first bytes are stored: believed, the night would store only the rest and
// delete the log. The same bytes as root's own note are believed (the
// night after a held-open log), so that only the owner tells them apart.
TEST(PlantedLinks, ANoteAnotherUserMadeIsNotBelieved) {
    VEK_LINUX_ONLY(kOtherUsers);
    const std::int64_t claimed = 20;
    for (const bool theirs : {true, false}) {
        SCOPED_TRACE(theirs ? "made by user 65534" : "made by root");
        Plot p;
        {
            vek::Directory hist = vek::Directory::open(p.hist);
            vek::Directory mail = vek::Directory::open(p.mail);
            vek::TransferRecord(hist, mail)
                .end(vek::KeptLog{log_name(1), mail.status(log_name(1)).identity, claimed,
                                  vek::crc_of(mail.open_for_reading(log_name(1)), claimed)});
        }
        if (theirs) {
            ASSERT_EQ(chown((p.hist + "/.vek-transfer").c_str(), 65534, 65534), 0);
        }
        RunResult result = p.night("-D");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(exists(p.mail + "/" + log_name(1)));
        EXPECT_EQ(p.stored_text(1), theirs ? log_text(1) : log_text(1).substr(claimed));
        for (int line = 2; line <= 4; ++line)
            p.expect_stored(line, "a note for line 1");
        p.expect_outside_untouched("a note for line 1");
        EXPECT_FALSE(exists(p.hist + "/.vek-transfer"));
    }
}

// A history folder everyone may write, sticky as /tmp is: another user may
// make files there under the night's names before it runs. A history file
// or an archive of theirs is none of ours: appended to, it would hand them
// the mailer's log, to read and to take away. The log stays, with the
// message a link there gets; the planted file keeps its bytes. Files the
// night made itself in that folder are added to as ever, and so is a file
// of the mailer's in a history folder the mailer owns and alone may write:
// whoever chose that folder chose its files.
TEST(PlantedLinks, FilesAnotherUserMadeInAFolderOthersMayWriteAreNeverWritten) {
    VEK_LINUX_ONLY(kOtherUsers);
    // A real archive of theirs, so that it stands as one beside the rest.
    ScratchDir theirs;
    write_file(theirs / "THEIRS.LO1", "planted by user 65534\r\n");
    ASSERT_EQ(
        run(pkzip_program(), {"theirs.zip", "THEIRS.LO1"}, {.cwd = theirs.path()}).exit_status, 0);
    const std::string planted_text = read_file(theirs / "theirs.zip");
    struct Case {
        const char* what;
        std::string name; // in the history folder, made by user 65534
        std::string switches;
        std::vector<int> stored;
        std::vector<int> kept;
        std::string err;
        std::string said; // a line of the night's, where one is due
        uid_t folder_owner = 0;
        mode_t folder_mode = 01777;
    } cases[] = {
        {"today's history file",
         "25_03_95.LO1",
         "-D",
         {2, 3, 4},
         {1},
         "Access denied - ../hist/25_03_95.LO1\n",
         ""},
        {"today's history file in small letters",
         "25_03_95.lo2",
         "-DP",
         {1, 3, 4},
         {2},
         "Access denied - ../hist/25_03_95.LO2\n",
         "Skipped 25_03_95.lo2: it belongs to another user, in a folder others may write\n"},
        {"the archive",
         "logs.zip",
         "-DP",
         {1, 2, 3, 4},
         {},
         "pkzip: ../hist/logs.zip belongs to another user, in a folder others may write; it is "
         "left as it is\n",
         ""},
        {"today's history file in a folder of the mailer's",
         "25_03_95.LO1",
         "-D",
         {2, 3, 4},
         {},
         "",
         "",
         65534,
         0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plot p;
        ASSERT_EQ(chown(p.hist.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(chmod(p.hist.c_str(), c.folder_mode), 0);
        const std::string planted = p.hist + "/" + c.name;
        write_file(planted, planted_text);
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        RunResult result = p.night(c.switches);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, c.err);
        EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out;
        if (c.folder_owner == 65534) {
            EXPECT_EQ(read_file(planted), planted_text + log_text(1));
            EXPECT_FALSE(exists(p.mail + "/" + log_name(1)));
        } else {
            EXPECT_EQ(read_file(planted), planted_text);
        }
        for (int line : c.stored)
            p.expect_stored(line, c.what);
        for (int line : c.kept)
            p.expect_kept(line, c.what);
        p.expect_outside_untouched(c.what);
        // Nothing of the night's went to the other user.
        for (const std::string& name : list_dir(p.hist)) {
            struct stat st;
            ASSERT_EQ(lstat((p.hist + "/" + name).c_str(), &st), 0);
            if (name != c.name) {
                EXPECT_EQ(st.st_uid, 0u) << name;
            }
        }
    }
}

// The history directory and the mailer's home may themselves be links: the
// operator chose them. Only the names inside are held to the rules.
TEST(PlantedLinks, DirectoriesThatAreLinksAreFollowed) {
    Plot p;
    plant_link(p.mail, p.dir / "mail-link");
    plant_link(p.hist, p.dir / "hist-link");
    write_file(p.cfg + "/vek.cfg", "../mail-link/\r\n../hist-link/\r\n");
    RunResult result = p.night();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    for (int line = 1; line <= 4; ++line)
        p.expect_stored(line, "through linked directories");
    p.expect_outside_untouched("through linked directories");
}

// A configuration file that is a link is no configuration, for vek as for
// vekcfg, which will not replace one: the night works on its own directory.
TEST(PlantedLinks, AConfigurationThatIsALinkIsNotRead) {
    VEK_LINUX_ONLY(kSymbolicLinks);
    Plot p;
    std::string elsewhere = p.dir / "outside/vek.cfg";
    write_file(elsewhere, "../outside/\r\n../outside/\r\n");
    unlink((p.cfg + "/vek.cfg").c_str());
    plant_link(elsewhere, p.cfg + "/vek.cfg");
    write_file(p.cfg + "/FERRIX1.LOG", log_text(1));
    RunResult result = p.night();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(exists(p.cfg + "/FERRIX1.LOG"));
    EXPECT_EQ(read_file(p.cfg + "/25_03_95.LO1"), log_text(1));
    unlink(elsewhere.c_str());
    p.expect_outside_untouched("a linked configuration");
}

// An attacker re-plants the note, and on every other night today's history
// files too, as links over and over while nights run (every third night
// packs as well): nothing outside changes, and every log is kept whole or
// deleted. On the nights when only the note is re-planted, a deleted log is
// in its history file or its packed entry; whoever may swap a history file
// for a link may as well delete it, so on the other nights one can be gone.
TEST(PlantedLinks, LinksReplantedDuringTheRunTouchNothingOutside) {
    VEK_LINUX_ONLY(kSymbolicLinks);
    for (int night = 0; night < 12; ++night) {
        SCOPED_TRACE("night " + std::to_string(night));
        Plot p;
        // Large enough that the night lasts while the planting goes on.
        std::vector<std::string> logs;
        for (int line = 1; line <= 4; ++line) {
            std::string text;
            for (int call = 0; text.size() < (size_t{1} << 17); ++call)
                text += "+ 25 Mar 02:14:07 line " + std::to_string(line) + " call " +
                        std::to_string(call) + "\r\n";
            logs.push_back(text);
            write_file(p.mail + "/" + log_name(line), text);
        }
        std::atomic<bool> stop{false};
        std::thread attacker([&] {
            for (unsigned round = 0; !stop; ++round) {
                replant_link(round % 2 ? p.canary : p.secret, p.hist + "/.vek-transfer");
                if (night % 2 == 1) {
                    int line = 1 + static_cast<int>(round % 4);
                    replant_link(p.canary, p.hist + "/" + history_name(line));
                }
            }
        });
        RunResult result = p.night(night % 3 == 2 ? "-DP" : "-D");
        stop = true;
        attacker.join();
        EXPECT_EQ(result.exit_status, 0);
        p.expect_outside_untouched("racing plants");
        for (int line = 1; line <= 4; ++line) {
            std::string log = p.mail + "/" + log_name(line);
            std::string history = p.hist + "/" + history_name(line);
            if (exists(log)) {
                EXPECT_EQ(read_file(log), logs[line - 1]) << "line " << line;
            } else if (night % 2 == 0) {
                ASSERT_FALSE(is_link(history)) << "line " << line << ": deleted, not stored";
                EXPECT_EQ(p.stored_text(line), logs[line - 1]) << "line " << line;
            }
        }
    }
}

// Run as root, a prefix whose way another user could redirect is refused,
// as logrotate refuses insecure parent directories: such a user could swap
// a directory on the way for a link to any folder, and the night would
// store, pack and delete what is there. The night says which directory or
// link and whose, and every log stays.
TEST(PlantedLinks, AWayAnotherUserCouldRedirectIsRefused) {
    VEK_LINUX_ONLY(kLinuxConditions);
    constexpr uid_t mailer = 65534;
    struct WayCase {
        std::string what;
        std::function<void(Plot&)> arrange; // makes the way, writes vek.cfg
        std::string prefix;                 // the one refused, as configured
        std::function<std::string(const Plot&)> why;
    };
    auto real = [](const std::string& path) {
        return std::filesystem::canonical(path).string() + "/";
    };
    const std::vector<WayCase> cases = {
        {"the history inside the mailer's home, which the mailer owns",
         [](Plot& p) {
             make_dir(p.mail + "/hist");
             ASSERT_EQ(chown(p.mail.c_str(), mailer, mailer), 0);
             write_file(p.cfg + "/vek.cfg", "../mail/\r\n../mail/hist/\r\n");
         },
         "../mail/hist/",
         [&](const Plot& p) { return real(p.mail) + " may be written by user 65534"; }},
        {"the nested history swapped by the mailer for a link to a folder outside",
         [](Plot& p) {
             ASSERT_EQ(chown(p.mail.c_str(), mailer, mailer), 0);
             std::string link = p.mail + "/hist";
             ASSERT_EQ(symlink((p.dir / "outside").c_str(), link.c_str()), 0);
             ASSERT_EQ(lchown(link.c_str(), mailer, mailer), 0);
             write_file(p.dir / "outside/FERRIX1.LOG", "root's own log\r\n");
             chmod((p.dir / "outside/FERRIX1.LOG").c_str(), 0600);
             p.planted_outside["FERRIX1.LOG"] = "root's own log\r\n";
             write_file(p.cfg + "/vek.cfg", "../mail/\r\n../mail/hist/\r\n");
         },
         "../mail/hist/",
         [&](const Plot& p) { return real(p.mail) + " may be written by user 65534"; }},
        {"the home through a link that another user owns",
         [](Plot& p) {
             std::string link = p.dir / "home-link";
             ASSERT_EQ(symlink(p.mail.c_str(), link.c_str()), 0);
             ASSERT_EQ(lchown(link.c_str(), mailer, mailer), 0);
             write_file(p.cfg + "/vek.cfg", "../home-link/\r\n../hist/\r\n");
         },
         "../home-link/",
         [&](const Plot& p) {
             return "the link " + real(p.dir.path()) + "home-link belongs to user 65534";
         }},
        {"a folder on the way that a group may write",
         [](Plot& p) {
             make_dir(p.dir / "shared");
             make_dir(p.dir / "shared/hist");
             ASSERT_EQ(chown((p.dir / "shared").c_str(), 0, 100), 0);
             ASSERT_EQ(chmod((p.dir / "shared").c_str(), 0775), 0);
             write_file(p.cfg + "/vek.cfg", "../mail/\r\n../shared/hist/\r\n");
         },
         "../shared/hist/",
         [&](const Plot& p) { return real(p.dir / "shared") + " may be written by group 100"; }},
        {"a sticky folder for everyone, the entry on the way the mailer's",
         [](Plot& p) {
             make_dir(p.dir / "tmp");
             ASSERT_EQ(chmod((p.dir / "tmp").c_str(), 01777), 0);
             make_dir(p.dir / "tmp/hist");
             ASSERT_EQ(chown((p.dir / "tmp/hist").c_str(), mailer, mailer), 0);
             make_dir(p.dir / "tmp/hist/logs");
             write_file(p.cfg + "/vek.cfg", "../mail/\r\n../tmp/hist/logs/\r\n");
         },
         "../tmp/hist/logs/",
         [&](const Plot& p) { return real(p.dir / "tmp") + " may be written by every user"; }},
    };
    for (const std::string switches : {"-D", "-DP"})
        for (const WayCase& c : cases) {
            SCOPED_TRACE(c.what + " with " + switches);
            Plot p;
            c.arrange(p);
            RunResult result = p.night(switches);
            EXPECT_EQ(result.exit_status, 0);
            // One line, which the screen wraps at its 80th column.
            std::string unwrapped;
            for (std::size_t at = 0; at < result.out.size(); ++at)
                if (result.out.compare(at, 2, "\r\n") == 0)
                    ++at;
                else
                    unwrapped += result.out[at];
            EXPECT_NE(unwrapped.find(c.prefix + " is refused: " + c.why(p) + "; every log stays"),
                      std::string::npos)
                << result.out;
            // No transfer ran: the interpreter had nothing to say.
            EXPECT_EQ(result.err.find(" - "), std::string::npos) << result.err;
            for (int line = 1; line <= 4; ++line)
                p.expect_kept(line, c.what);
            p.expect_outside_untouched(c.what);
            EXPECT_FALSE(exists(p.dir / "outside/logs.zip"));
        }
}

// The same rule leaves a sound set-up alone: a sticky folder for everyone
// on the way, as /tmp is, where the entry on the way is root's.
TEST(PlantedLinks, AStickyFolderOnTheWayWithRootsEntryIsFine) {
    Plot p;
    make_dir(p.dir / "tmp");
    ASSERT_EQ(chmod((p.dir / "tmp").c_str(), 01777), 0);
    make_dir(p.dir / "tmp/hist");
    write_file(p.cfg + "/vek.cfg", "../mail/\r\n../tmp/hist/\r\n");
    RunResult result = p.night("-D");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out.find("refused"), std::string::npos) << result.out;
    for (int line = 1; line <= 4; ++line) {
        EXPECT_FALSE(exists(p.mail + "/" + log_name(line)));
        EXPECT_EQ(read_file(p.dir / ("tmp/hist/" + history_name(line))), log_text(line));
    }
}
