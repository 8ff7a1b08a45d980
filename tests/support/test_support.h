// What the tests share: scratch directories, running the built programs, and
// reading and writing files byte for byte.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vek::test {

// The programs the tests drive: the Linux ones of this build tree, or, with
// VEK_TEST_SYSTEM=windows, the Windows ones of the tree VEK_WINDOWS_BUILD
// names, run under wine (WINEPREFIX names its prefix). The same tests make
// the same files and read the same results; run() hides how a program is
// started and how its lines end.
enum class System { linux, windows };
System system_under_test();
bool on_windows();
// Whether the programs can prove a file the one a record names. Wine keeps
// no birth and gives no file handle: there a file that stayed is stored
// whole again, at worst twice, never skipped.
bool identities_provable();

// Where the build put the programs.
std::string build_dir();
std::string vek_program();
std::string vekcfg_program();
std::string command_program();
std::string pkzip_program();
// A test helper program built beside the tests.
std::string test_program(const std::string& name);

// A fresh directory that is removed, with all it holds, when it goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const;

  private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// What a history directory holds of line 1 on 'DD_03_95', oldest day first:
// each day's entry in logs.zip, then its history file.
std::string history_of_line_1(const std::string& hist, const std::vector<std::string>& days);
// The names in a directory, sorted; hidden ones too.
std::vector<std::string> list_dir(const std::string& path);
// What a run left in a directory: its names but the record of what a night
// proved of logs.zip, which stays beside the archive as the archive does.
std::vector<std::string> left_in(const std::string& path);
void make_dir(const std::string& path);

struct RunResult {
    int exit_status = -1; // 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                                       // empty: the test's own
    std::map<std::string, std::optional<std::string>> env; // nullopt removes a variable
    std::string input;                                     // standard input
    std::vector<std::string> prefix;     // e.g. {"faketime", "1995-03-25 10:00:00"}
    std::optional<long> file_size_limit; // ulimit -f, in bytes
    // Standard error is given as systemd gives the journal's stream:
    // JOURNAL_STREAM names the pipe it is, as "device:inode".
    bool error_stream_is_journal = false;
};

// Runs a program to its end with its output captured. A Windows program runs
// under wine: an unset COMSPEC names the bundled command.exe (wine would set
// its cmd.exe), faketime leaves the files' own times alone, and the messages
// that Windows ends with CR LF (on standard error, and pkzip's on standard
// output) have LF line ends, as on Linux.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const RunOptions& options = {});

// A program started and left running, as run() would start it, its output
// going to the files `out` and `err`. Its status is kept once it is reaped,
// whichever call reaps it.
struct Started {
    int pid = -1;
    std::string out;
    std::string err;
    // Its exit status once it ends (128 + the signal that ended it).
    int wait();
    // Whether it has ended; it is waited for if so.
    bool has_ended();
    // How it ended, for a test's message: "pkzip.exe ended with status 1
    // after 4 ms", or that it runs still.
    std::string ending() const;

    // What start() keeps to tell how it ended and to start it once more
    // when wine ended it before it began.
    struct Launch;
    std::shared_ptr<Launch> launch;
    std::optional<int> status;
};
Started start(const std::string& program, const std::vector<std::string>& arguments,
              const RunOptions& options, const std::string& output);
// A started program's message stream as text, its lines ended with LF on
// either system.
std::string read_messages(const std::string& path);

// A test build of a program stops at a crash point (VEK_TEST_STOP_AT) until
// it is let go: with SIGSTOP on Linux, on Windows until the file `go`
// exists. These are the entries that make it stop there, whether it has,
// and letting it go on.
std::map<std::string, std::optional<std::string>> stop_at(const std::string& point,
                                                          const std::string& go);
bool has_stopped(Started& started, const std::string& go);
void let_go_on(Started& started, const std::string& go);

// Ends a started program at once, as SIGKILL does.
void kill_now(Started& started);

// The environment that run() gives its child, as NAME=VALUE entries.
std::vector<std::string> child_environment(const RunOptions& options);

// Runs a program to its end on a pseudo-terminal of 80 x 25 in raw mode (the
// bytes pass unchanged) that is its standard input, output and error; `out`
// holds everything written to the terminal. The file size limit is not set.
RunResult run_on_terminal(const std::string& program, const std::vector<std::string>& arguments,
                          const RunOptions& options = {});

// The invocations a recording interpreter wrote to `path`, each as its
// argument list ("/C" and the command line).
std::vector<std::vector<std::string>> recorded_invocations(const std::string& path);

// The faketime prefix for a date and time, "YYYY-MM-DD hh:mm:ss".
std::vector<std::string> faketime(const std::string& when);

// A prefix that stops the wall clock at `when`, "YYYY-MM-DD hh:mm:ss", for
// the program and its children; the monotonic clock runs on, so waits end.
std::vector<std::string> frozen_clock(const std::string& when);

// Why a test runs against the Linux programs only (the README lists them).
inline constexpr const char* kSymbolicLinks =
    "wine follows a symbolic link as the file or folder it points to, so the "
    "Windows programs never meet one";
inline constexpr const char* kFileSizeLimit =
    "the disk is filled by a file-size limit (ulimit -f), which wine's processes do not survive";
inline constexpr const char* kTerminal =
    "it drives the programs on a pseudo-terminal, and wine's console draws differently (the "
    "console calls are tested through a recording console under wine)";
inline constexpr const char* kLinuxConditions =
    "its conditions are made of Linux modes, limits and file systems; Windows' words for its own "
    "are tested by the unit tests under wine";
inline constexpr const char* kShellInterpreter =
    "the interpreter that stops, cuts or holds up a transfer is a shell script, which a Windows "
    "program cannot start";
inline constexpr const char* kLinuxHolder =
    "the mailer that holds its log open is a Linux process, whose open file Windows' sharing "
    "does not see under wine";
inline constexpr const char* kInotify =
    "it watches the folders through inotify, and wine itself opens and reads the folders a "
    "program starts in";
inline constexpr const char* kRecordingSpeaker =
    "the tones are recorded by a Linux build of vek with a recording speaker; the Windows tone "
    "calls are tested by the unit tests under wine";
inline constexpr const char* kForgedNote =
    "the stopped run's note is forged by the Linux build's code, with the identity Linux gives "
    "the log; the Windows night after a kill is tried by the crash campaign";
inline constexpr const char* kLinuxNames =
    "its file names are 255 bytes long or hold bytes that are not UTF-8, which wine's Windows "
    "names cannot carry";
inline constexpr const char* kOtherUsers =
    "it runs as root and as another user (setpriv), and Windows has neither";

// Skips a test on the Windows programs, saying why (the README lists them).
#define VEK_LINUX_ONLY(why)                                                                        \
    do {                                                                                           \
        if (::vek::test::on_windows())                                                             \
            GTEST_SKIP() << "not on Windows: " << why;                                             \
    } while (false)

} // namespace vek::test
