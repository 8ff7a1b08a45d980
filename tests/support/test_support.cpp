#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace vek::test {
namespace {

// A child that ends before taking all its input must fail its test, not
// kill the test program.
const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

} // namespace

System system_under_test() {
    static const System system = [] {
        const char* chosen = std::getenv("VEK_TEST_SYSTEM");
        return chosen && std::string(chosen) == "windows" ? System::windows : System::linux;
    }();
    return system;
}

bool on_windows() {
    return system_under_test() == System::windows;
}

bool identities_provable() {
    return !on_windows();
}

namespace {

std::string windows_build_dir() {
    const char* tree = std::getenv("VEK_WINDOWS_BUILD");
    return tree ? tree : std::string(VEK_BUILD_DIR) + "/../build-windows";
}

// The tests' copies of the programs, which write the start marker (see
// tests/windows/start_marker.cpp); the packaged ones where a tree has none.
std::string windows_program(const std::string& name) {
    const std::string marked = windows_build_dir() + "/tests/windows/marked/" + name + ".exe";
    return std::filesystem::exists(marked) ? marked : windows_build_dir() + "/bin/" + name + ".exe";
}

bool is_windows_program(const std::string& program) {
    return program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

// A Linux path as a Windows program names it: drive Z: is the root.
std::string windows_path(const std::string& path) {
    std::string shown = "Z:" + std::filesystem::absolute(path).lexically_normal().string();
    std::replace(shown.begin(), shown.end(), '/', '\\');
    return shown;
}

// Windows ends its lines with CR LF where Linux writes LF.
std::string unix_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

} // namespace

std::string build_dir() {
    return VEK_BUILD_DIR;
}
std::string vek_program() {
    return on_windows() ? windows_program("vek") : build_dir() + "/bin/vek";
}
std::string vekcfg_program() {
    return on_windows() ? windows_program("vekcfg") : build_dir() + "/bin/vekcfg";
}
std::string command_program() {
    return on_windows() ? windows_program("command") : std::string(VEK_HELPER_DIR) + "/command";
}
std::string pkzip_program() {
    return on_windows() ? windows_program("pkzip") : std::string(VEK_HELPER_DIR) + "/pkzip";
}
std::string test_program(const std::string& name) {
    if (on_windows() &&
        std::filesystem::exists(windows_build_dir() + "/tests/windows/" + name + ".exe"))
        return windows_build_dir() + "/tests/windows/" + name + ".exe";
    return build_dir() + "/tests/" + name;
}

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vek-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

namespace {

// The locks that runs stopped by a test left in root's lock directory for
// the folders about to go, named after each folder's device and inode.
void remove_locks_of(const std::vector<std::string>& folders) {
    const std::string place = "/run/vek";
    if (geteuid() != 0 || !exists(place))
        return;
    std::vector<std::string> prefixes;
    for (const std::string& folder : folders) {
        struct stat st;
        if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            prefixes.push_back(std::to_string(static_cast<std::uint64_t>(st.st_dev)) + "-" +
                               std::to_string(static_cast<std::uint64_t>(st.st_ino)) + "-");
    }
    for (const std::string& name : list_dir(place))
        for (const std::string& prefix : prefixes)
            if (name.compare(0, prefix.size(), prefix) == 0)
                unlink((place + "/" + name).c_str());
}

} // namespace

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Tests make files read-only; give the owner back the right to remove them.
    std::vector<std::string> folders = {path_};
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            chmod(it->path().c_str(), 0700);
            folders.push_back(it->path());
        }
    }
    remove_locks_of(folders);
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::operator/(const std::string& relative) const {
    return path_ + "/" + relative;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string history_of_line_1(const std::string& hist, const std::vector<std::string>& days) {
    std::string all;
    for (const std::string& day : days) {
        const std::string name = day + "_03_95.LO1";
        if (exists(hist + "/logs.zip"))
            all += run("unzip", {"-p", hist + "/logs.zip", name}).out;
        if (exists(hist + "/" + name))
            all += read_file(hist + "/" + name);
    }
    return all;
}

std::vector<std::string> left_in(const std::string& path) {
    std::vector<std::string> names = list_dir(path);
    std::erase(names, ".logs.zip.checked");
    return names;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The Windows build locks a folder through a hidden file in it,
            // where Linux locks the folder itself; the listing is what a
            // user's dir shows.
            if (name != "." && name != ".." && !(on_windows() && name == ".vek-lock"))
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void make_dir(const std::string& path) {
    std::filesystem::create_directories(path);
}

std::vector<std::vector<std::string>> recorded_invocations(const std::string& path) {
    std::vector<std::vector<std::string>> invocations;
    if (!exists(path))
        return invocations;
    std::string text = read_file(path);
    std::vector<std::string> current;
    std::string word;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            current.push_back(word);
            word.clear();
        } else if (text[i] == '\n' && word.empty()) {
            invocations.push_back(current);
            current.clear();
        } else {
            word += text[i];
        }
    }
    return invocations;
}

namespace {

// The faketime wrapper names its semaphore and shared clock after its own
// process id and gives up when they exist already. A wrapper that was killed
// leaves them behind, and a later wrapper given the same id fails at once
// ("sem_open: File exists"): a run that never started. What belongs to a
// process that is gone is removed before the first wrapper here runs.
void remove_dead_faketime_clocks() {
    static const bool done = [] {
        DIR* shm = opendir("/dev/shm");
        if (!shm)
            return true;
        while (dirent* entry = readdir(shm)) {
            std::string name = entry->d_name;
            for (const std::string prefix : {"faketime_shm_", "sem.faketime_sem_"}) {
                if (name.rfind(prefix, 0) != 0)
                    continue;
                std::string pid = name.substr(prefix.size());
                if (pid.empty() || pid.size() > 9 ||
                    pid.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH)
                    unlink(("/dev/shm/" + name).c_str());
            }
        }
        closedir(shm);
        return true;
    }();
    (void)done;
}

} // namespace

std::vector<std::string> faketime(const std::string& when) {
    remove_dead_faketime_clocks();
    return {"faketime", when};
}

std::vector<std::string> frozen_clock(const std::string& when) {
    remove_dead_faketime_clocks();
    return {"env", "FAKETIME_DONT_FAKE_MONOTONIC=1", "faketime", "-f", when};
}

std::vector<std::string> child_environment(const RunOptions& options) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        size_t cut = text.find('=');
        if (cut != std::string::npos)
            environment[text.substr(0, cut)] = text.substr(cut + 1);
    }
    // faketime's preload must be allowed beside the sanitizers' runtime.
    environment["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1";
    for (const auto& [name, value] : options.env) {
        if (value)
            environment[name] = *value;
        else
            environment.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment)
        env_text.push_back(name + "=" + value);
    return env_text;
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (std::string& word : words)
        list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

void drain(int out_fd, int err_fd, int in_fd, const std::string& input, RunResult& result) {
    size_t input_done = 0;
    if (input.empty() && in_fd >= 0) {
        close(in_fd);
        in_fd = -1;
    }
    char buffer[65536];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int count = 0;
        int out_index = -1, err_index = -1, in_index = -1;
        if (out_fd >= 0) {
            out_index = count;
            fds[count++] = {out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            err_index = count;
            fds[count++] = {err_fd, POLLIN, 0};
        }
        if (in_fd >= 0) {
            in_index = count;
            fds[count++] = {in_fd, POLLOUT, 0};
        }
        if (poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        auto take = [&](int index, int& fd, std::string& sink) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fd);
                fd = -1;
            } else {
                sink.append(buffer, static_cast<size_t>(got));
            }
        };
        take(out_index, out_fd, result.out);
        take(err_index, err_fd, result.err);
        if (in_index >= 0 && (fds[in_index].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t sent = write(in_fd, input.data() + input_done, input.size() - input_done);
            if (sent > 0)
                input_done += static_cast<size_t>(sent);
            if (sent <= 0 || input_done == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
}

} // namespace

namespace {

RunResult run_here(const std::string& program, const std::vector<std::string>& arguments,
                   const RunOptions& options);

using Clock = std::chrono::steady_clock;

long milliseconds_since(Clock::time_point began) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
}

// What the prefix's wine server says goes to this log (make_wine_prefix.sh
// and keep_wine_server_up start it so): it is where the server says why it
// ended a client.
std::string wine_server_log() {
    const char* log = std::getenv("VEK_WINE_SERVER_LOG");
    return log && *log ? log : windows_build_dir() + "/wine-server.log";
}

std::uintmax_t wine_server_log_size() {
    std::error_code missing;
    std::uintmax_t size = std::filesystem::file_size(wine_server_log(), missing);
    return missing ? 0 : size;
}

// Says on the test's standard error how a Windows run that failed ended, and
// what the wine server said while it ran.
void tell_failure(const std::string& name, int status, long took, std::uintmax_t log_from) {
    std::cerr << "[wine] " << name << " ended with status " << status << " after " << took
              << " ms\n";
    if (wine_server_log_size() <= log_from)
        return;
    std::string said = read_file(wine_server_log()).substr(static_cast<std::size_t>(log_from));
    if (said.size() > 4000)
        said = "...\n" + said.substr(said.size() - 4000);
    std::cerr << "[wine] meanwhile the wine server said (" << wine_server_log() << "):\n" << said;
    if (said.back() != '\n')
        std::cerr << '\n';
}

// The tests' programs under wine write their name to a start marker as they
// begin (tests/windows/start_marker.cpp). A run that failed without writing
// it never reached the program: wine ended it while it loaded.
struct StartMarker {
    std::string path;  // empty for a program that writes none
    std::string name;  // what the program writes
    std::string shown; // the program's file name
};

StartMarker start_marker_for(const std::string& program, RunOptions& options) {
    static ScratchDir markers;
    static int count = 0;
    const std::filesystem::path file(program);
    StartMarker marker{"", file.stem().string(), file.filename().string()};
    if (program.find("/tests/windows/") == std::string::npos)
        return marker;
    marker.path = markers / ("started-" + std::to_string(++count));
    options.env["VEK_TEST_STARTED"] = windows_path(marker.path);
    return marker;
}

bool never_began(const StartMarker& marker) {
    if (marker.path.empty())
        return false;
    std::string written = exists(marker.path) ? read_file(marker.path) : "";
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);)
        if (line == marker.name)
            return false;
    return true;
}

// `said` is what the run wrote on standard error: wine's loader says there
// why it gave up on a program (a DLL it did not find, an image it could not
// map), and the run once more would write over it.
void tell_never_began(const StartMarker& marker, int status, long took, std::string said) {
    std::cerr << "[wine] " << marker.shown << " ended with status " << status << " after " << took
              << " ms before it began (no start marker): wine's failure, not the program's; "
                 "starting it once more\n";
    said = unix_line_ends(said);
    if (said.empty())
        return;
    if (said.size() > 2000)
        said = said.substr(0, 2000) + "...\n";
    std::cerr << "[wine] it said:\n" << said << (said.back() == '\n' ? "" : "\n");
}

// The programs of a run (the one started and those it started) that began
// and did not end on their own: the marker holds their name more often than
// their name and " ended". Each is named once, with how many times.
std::string unfinished(const StartMarker& marker) {
    if (marker.path.empty() || !exists(marker.path))
        return "";
    std::map<std::string, int> open;
    std::istringstream lines(read_file(marker.path));
    for (std::string line; std::getline(lines, line);) {
        const std::string end = " ended";
        if (line.size() > end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0)
            --open[line.substr(0, line.size() - end.size())];
        else if (!line.empty())
            ++open[line];
    }
    std::string names;
    for (const auto& [name, count] : open)
        if (count > 0)
            names += (names.empty() ? "" : ", ") + name + ".exe" +
                     (count > 1 ? " (" + std::to_string(count) + " times)" : "");
    return names;
}

// Under wine a program ended from outside gives its parent status 0, as if
// it had done its work: said, so that what it left undone is not taken for
// the program's fault.
void tell_unfinished(const StartMarker& marker, int status, long took) {
    const std::string names = unfinished(marker);
    if (names.empty())
        return;
    std::cerr << "[wine] " << marker.shown << " ended with status " << status << " after " << took
              << " ms, and " << names
              << " began but never ended on its own (no end marker): ended from outside, "
                 "by wine or the system, not by the program\n";
}

// What a Windows program's environment needs under wine: no wine messages,
// COMSPEC as a Windows path (wine sets its cmd.exe where none is), and the
// files' own times where faketime fakes the clock.
// The prefix's wine server and its services, started once from here with
// their input from nowhere and what they say going to the server's log, and
// kept up. Were they started by a program
// under test instead, they would keep that program's output pipes open, and
// the test would wait for their end as long as the server runs.
void keep_wine_server_up() {
    const std::string log = wine_server_log();
    auto quietly = [&log](std::vector<const char*> words) {
        words.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int nowhere = open("/dev/null", O_RDONLY | O_CLOEXEC);
            int said = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (said < 0)
                said = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(nowhere, 0);
            dup2(said, 1);
            dup2(said, 2);
            execvp(words[0], const_cast<char* const*>(words.data()));
            _exit(127);
        }
        // A server already up says so with a status of its own; only a
        // program that did not start at all is a fault.
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) != 127;
    };
    // The first program of a session starts the prefix's services, which
    // keep its streams too: a program of no output of its own starts them.
    static const bool started =
        quietly({"wineserver", "-p"}) && quietly({"wine", "cmd", "/c", "exit", "0"});
    if (!started)
        throw std::runtime_error("cannot start the wine server");
}

void prepare_for_wine(RunOptions& options) {
    keep_wine_server_up();
    // Wine's own messages but its errors of loading a program and mapping
    // its memory, which say why a program never began.
    options.env["WINEDEBUG"] = "-all,err+module,err+virtual";
    if (options.env.count("COMSPEC") && !options.env.at("COMSPEC"))
        options.env["COMSPEC"] = windows_program("command");
    for (const char* program : {"COMSPEC", "VEK_TEST_FORWARD"})
        if (options.env.count(program) && options.env.at(program) &&
            is_windows_program(*options.env.at(program)))
            options.env[program] = windows_path(*options.env.at(program));
    // Wine's own waits run on the monotonic clock, which faketime would stop.
    if (!options.prefix.empty()) {
        options.env["NO_FAKE_STAT"] = "1";
        options.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    }
}

// Wine, started with the address space laid out alike every time: no
// randomization, which every process it starts inherits. Randomized, a new
// process now and then finds the fixed place of the shared user data taken
// and ends before it begins ("err:virtual:virtual_alloc_first_teb wine:
// failed to map the shared user data: c0000018"), with status 0 to a
// Windows parent: seen about once in a thousand nights run side by side.
// Wine is named by its path on the tests' own PATH: setarch looks a name up
// on the PATH of the program's environment, which a test may set.
const std::vector<std::string> wine_command = [] {
    std::string wine = "wine";
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');)
        if (!directory.empty() && access((directory + "/wine").c_str(), X_OK) == 0) {
            wine = directory + "/wine";
            break;
        }
    return std::vector<std::string>{"setarch", "-R", wine};
}();

// The words that start a Windows program under wine. Wine sets every
// process's COMSPEC from its own settings, whatever the environment says,
// so vek.exe is started by cmd.exe with COMSPEC set first, as the scheduled
// task starts it.
std::vector<std::string> wine_words(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    const RunOptions& options) {
    std::vector<std::string> words;
    const bool vek = std::filesystem::path(program).filename() == "vek.exe";
    if (vek && options.env.count("COMSPEC") && options.env.at("COMSPEC"))
        words = {"cmd", "/c", "set", "COMSPEC=" + *options.env.at("COMSPEC") + "&&",
                 windows_path(program)};
    else
        words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

// Wine's errors of loading a program and of mapping its memory
// ("0124:err:module:import_dll ...", "err:virtual:virtual_alloc_first_teb
// wine: failed to map the shared user data"), taken out of what a run wrote
// on standard error: they are wine's, not the program's, and are told on the
// test's standard error instead.
std::string without_loader_errors(const std::string& err, const std::string& shown) {
    static const std::regex loader("^([0-9a-f]+:)?err:(module|virtual):");
    std::string kept;
    std::string wines;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        std::string& into = std::regex_search(line, loader) ? wines : kept;
        into += line;
        if (!lines.eof())
            into += '\n';
    }
    if (!wines.empty())
        std::cerr << "[wine] wine said while " << shown << " ran:\n"
                  << wines << (wines.back() == '\n' ? "" : "\n");
    return kept;
}

// A Windows program under wine, as run() describes.
RunResult run_under_wine(const std::string& program, const std::vector<std::string>& arguments,
                         RunOptions options) {
    prepare_for_wine(options);
    RunResult result;
    for (bool again = false;; again = true) {
        const StartMarker marker = start_marker_for(program, options);
        const std::uintmax_t log_from = wine_server_log_size();
        const Clock::time_point began = Clock::now();
        std::vector<std::string> words(wine_command.begin() + 1, wine_command.end());
        for (const std::string& word : wine_words(program, arguments, options))
            words.push_back(word);
        result = run_here(wine_command.front(), words, options);
        result.err = without_loader_errors(result.err, marker.shown);
        const long took = milliseconds_since(began);
        // A client that wine ended gives status 0 as well.
        const bool exited = result.exit_status >= 0 && result.exit_status < 128;
        if (exited && !again && never_began(marker)) {
            tell_never_began(marker, result.exit_status, took, result.err);
            continue;
        }
        tell_unfinished(marker, result.exit_status, took);
        if (result.exit_status != 0)
            tell_failure(marker.shown, result.exit_status, took, log_from);
        break;
    }
    // pkzip.exe's messages are text; command.exe's TYPE copies bytes as
    // they are, and vek.exe and vekcfg.exe end their lines with CR LF on
    // both systems.
    const std::string name = std::filesystem::path(program).filename().string();
    if (name == "pkzip.exe" || name == "pkzip_crashable.exe")
        result.out = unix_line_ends(result.out);
    result.err = unix_line_ends(result.err);
    return result;
}

} // namespace

std::string read_messages(const std::string& path) {
    return on_windows() ? unix_line_ends(read_file(path)) : read_file(path);
}

RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const RunOptions& options) {
    if (is_windows_program(program))
        return run_under_wine(program, arguments, options);
    return run_here(program, arguments, options);
}

namespace {

RunResult run_here(const std::string& program, const std::vector<std::string>& arguments,
                   const RunOptions& options) {
    std::vector<std::string> words = options.prefix;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());

    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    RunOptions given = options;
    if (options.error_stream_is_journal) {
        struct stat st;
        if (fstat(err_pipe[1], &st) != 0)
            throw std::runtime_error("fstat failed");
        given.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::vector<std::string> env_text = child_environment(given);
    // A forked child of a process with threads may not allocate: another
    // thread may have held the allocator's lock at the fork.
    std::vector<char*> argv = pointers(words);
    std::vector<char*> envp = pointers(env_text);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.file_size_limit) {
            rlimit limit{static_cast<rlim_t>(*options.file_size_limit),
                         static_cast<rlim_t>(*options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    RunResult result;
    drain(out_pipe[0], err_pipe[0], in_pipe[1], options.input, result);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

} // namespace

namespace {

// The words and options that start a program: a Windows one under wine.
std::vector<std::string> start_words(const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     RunOptions& options) {
    std::vector<std::string> words = options.prefix;
    if (!is_windows_program(program)) {
        words.push_back(program);
        words.insert(words.end(), arguments.begin(), arguments.end());
        return words;
    }
    prepare_for_wine(options);
    words.insert(words.end(), wine_command.begin(), wine_command.end());
    for (const std::string& word : wine_words(program, arguments, options))
        words.push_back(word);
    return words;
}

} // namespace

struct Started::Launch {
    std::vector<std::string> words;
    std::vector<std::string> env;
    std::string cwd;
    StartMarker marker;
    bool windows = false;
    Clock::time_point began;
    long took = 0; // milliseconds, once it ended
    std::uintmax_t log_from = 0;
    bool tried_again = false;
    bool killed = false;
};

namespace {

pid_t launch(Started::Launch& launch, const std::string& out_path, const std::string& err_path) {
    std::vector<char*> argv = pointers(launch.words);
    std::vector<char*> envp = pointers(launch.env);
    launch.log_from = launch.windows ? wine_server_log_size() : 0;
    launch.began = Clock::now();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
            _exit(126);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Takes the status waitpid gave for a started program that ended. A Windows
// program that wine ended before it began is started once more (false:
// it runs again); otherwise its status is kept (true).
bool settle(Started& started, int raw) {
    Started::Launch& launch = *started.launch;
    launch.took = milliseconds_since(launch.began);
    const int status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
    if (launch.windows && WIFEXITED(raw) && !launch.killed) {
        if (!launch.tried_again && never_began(launch.marker)) {
            tell_never_began(launch.marker, status, launch.took,
                             exists(started.err) ? read_file(started.err) : "");
            launch.tried_again = true;
            std::error_code ignored;
            std::filesystem::remove(launch.marker.path, ignored);
            started.pid = vek::test::launch(launch, started.out, started.err);
            return false;
        }
        tell_unfinished(launch.marker, status, launch.took);
    }
    if (launch.windows && WIFEXITED(raw) && status != 0)
        tell_failure(launch.marker.shown, status, launch.took, launch.log_from);
    started.status = status;
    return true;
}

} // namespace

Started start(const std::string& program, const std::vector<std::string>& arguments,
              const RunOptions& given, const std::string& output) {
    RunOptions options = given;
    Started started{-1, output + ".out", output + ".err", std::make_shared<Started::Launch>(),
                    std::nullopt};
    Started::Launch& launch = *started.launch;
    launch.words = start_words(program, arguments, options);
    launch.windows = is_windows_program(program);
    launch.marker = launch.windows ? start_marker_for(program, options)
                                   : StartMarker{"", "", std::filesystem::path(program).filename()};
    launch.env = child_environment(options);
    launch.cwd = options.cwd;
    started.pid = vek::test::launch(launch, started.out, started.err);
    return started;
}

int Started::wait() {
    while (!status) {
        int raw = 0;
        pid_t got = waitpid(pid, &raw, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != pid)
            throw std::runtime_error("waitpid failed for " + ending());
        settle(*this, raw);
    }
    return *status;
}

bool Started::has_ended() {
    if (status)
        return true;
    int raw = 0;
    return waitpid(pid, &raw, WNOHANG) == pid && settle(*this, raw);
}

std::string Started::ending() const {
    const std::string name = launch ? launch->marker.shown : "the program";
    if (!status)
        return name + " runs still";
    return name + " ended with status " + std::to_string(*status) + " after " +
           std::to_string(launch ? launch->took : 0) + " ms";
}

std::map<std::string, std::optional<std::string>> stop_at(const std::string& point,
                                                          const std::string& go) {
    return {{"VEK_TEST_STOP_AT", point}, {"VEK_TEST_GO", on_windows() ? windows_path(go) : go}};
}

bool has_stopped(Started& started, const std::string& go) {
    for (int tries = 0; tries < 3000; ++tries) {
        if (started.status)
            return false;
        if (on_windows()) {
            if (exists(go + ".reached"))
                return true;
            started.has_ended();
        } else {
            int raw = 0;
            if (waitpid(started.pid, &raw, WUNTRACED | WNOHANG) == started.pid) {
                if (WIFSTOPPED(raw))
                    return true;
                settle(started, raw);
            }
        }
        usleep(10 * 1000);
    }
    return false;
}

void let_go_on(Started& started, const std::string& go) {
    if (on_windows())
        write_file(go, "");
    else
        kill(started.pid, SIGCONT);
}

void kill_now(Started& started) {
    // Once reaped, its process id is free for any process of the machine:
    // a kill then would end another test's program, or another's, without
    // a word (under wine with status 0).
    if (started.status)
        return;
    if (started.launch)
        started.launch->killed = true;
    kill(started.pid, SIGKILL);
    kill(started.pid, SIGCONT);
}

RunResult run_on_terminal(const std::string& program, const std::vector<std::string>& arguments,
                          const RunOptions& options) {
    std::vector<std::string> words = options.prefix;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_text = child_environment(options);

    termios settings{};
    cfmakeraw(&settings);
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    int master = -1;
    std::vector<char*> argv = pointers(words);
    std::vector<char*> envp = pointers(env_text);
    pid_t pid = forkpty(&master, nullptr, &settings, &size);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    RunResult result;
    if (!options.input.empty()) {
        ssize_t ignored = write(master, options.input.data(), options.input.size());
        (void)ignored;
    }
    // The terminal reports an error once the last holder of its other end
    // has closed it.
    char buffer[4096];
    for (;;) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.out.append(buffer, static_cast<size_t>(got));
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

} // namespace vek::test
