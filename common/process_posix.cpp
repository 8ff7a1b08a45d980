#include "process.h"

#include "dos_error.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vek {

int run_program(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The null pointer ends argv for the child. The other entries point into path and arguments,
    // which must stay unchanged until the spawn returns.
    argv.push_back(nullptr);

    pid_t pid;
    // posix_spawn returns its error number instead of setting errno.
    int err = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (err != 0)
        throw_errno_error(err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw_errno_error(errno);
    }
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool ended_by_system(int) {
    return false;
}

void survive_write_failures() {
    std::signal(SIGPIPE, SIG_IGN);
    survive_file_size_limit();
}

void survive_file_size_limit() {
    std::signal(SIGXFSZ, SIG_IGN);
}

void return_freed_memory_at_once() {
    // A fixed threshold: glibc would otherwise raise it to the largest
    // block freed, and serve such blocks from per-thread arenas.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

void standard_output_as_bytes() {}

EnvironmentEntry::EnvironmentEntry(std::string name, const std::string& value)
    : name_(std::move(name)) {
    if (const char* now = getenv(name_.c_str()))
        before_ = now;
    if (value.empty())
        unsetenv(name_.c_str());
    else
        setenv(name_.c_str(), value.c_str(), 1);
}

EnvironmentEntry::~EnvironmentEntry() {
    if (before_)
        setenv(name_.c_str(), before_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string own_executable_dir() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return "./";
    // readlink writes no terminating null, so the length marks the end.
    std::string path(buffer, static_cast<size_t>(length));
    return path.substr(0, path.find_last_of('/') + 1);
}

char path_list_separator() {
    return ':';
}

std::vector<std::string> program_file_names(std::string_view word) {
    return {std::string(word)};
}

std::string bundled_program(const std::string& name) {
    return own_executable_dir() + VEK_HELPERS_FROM_BINDIR + "/" + name;
}

} // namespace vek
