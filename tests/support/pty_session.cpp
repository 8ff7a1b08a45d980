/*
 * Starts a program on a pseudo-terminal and drives it through the master end. Output comes in
 * through read_some, which adds it to screen_ and sets closed_ once the program's side is gone;
 * the waiting methods loop on it. The exit status can be collected only once, so reap keeps it in
 * status_, where a negative value means not yet collected.
 */
#include "pty_session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace vek::test {

PtySession::PtySession(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& cwd, int input_fd, int output_fd) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    // Made before the fork: a child of a process with threads may not
    // allocate.
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into `words`, which must not change from here to the exec.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    child_ = forkpty(&master_, nullptr, nullptr, &size);
    if (child_ < 0)
        throw std::runtime_error("forkpty failed");
    if (child_ == 0) {
        // In the child, _exit leaves without running the parent's exit handlers or flushing its
        // copied buffers. 126 means the setup failed, 127 that the program could not be started.
        if (input_fd >= 0 && dup2(input_fd, 0) < 0)
            _exit(126);
        if (output_fd >= 0 && dup2(output_fd, 1) < 0)
            _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

PtySession::~PtySession() {
    // Only a child not yet collected is killed: after reap its process id may belong to another
    // process.
    if (status_ < 0 && child_ > 0) {
        kill(child_, SIGKILL);
        reap();
    }
    if (master_ >= 0)
        close(master_);
}

void PtySession::send(std::string_view keys) {
    while (!keys.empty()) {
        ssize_t sent = write(master_, keys.data(), keys.size());
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        keys.remove_prefix(static_cast<size_t>(sent));
    }
}

bool PtySession::read_some(int timeout_ms) {
    if (closed_)
        return false;
    pollfd entry{master_, POLLIN, 0};
    int ready = poll(&entry, 1, timeout_ms);
    if (ready < 0)
        return errno == EINTR;
    // A timeout counts as true like bytes read, so callers that have a deadline must check the
    // clock themselves.
    if (ready == 0)
        return true;
    char buffer[4096];
    ssize_t got = read(master_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0) {
        // The last end of the terminal has closed: the program has ended.
        closed_ = true;
        return false;
    }
    screen_.append(buffer, static_cast<size_t>(got));
    return true;
}

bool PtySession::wait_for(std::string_view text) {
    for (;;) {
        size_t found = screen_.find(text, mark_);
        if (found != std::string::npos) {
            // Text found at 10 and 4 bytes long sets the mark to 14, so the same showing never
            // satisfies two waits.
            mark_ = found + text.size();
            return true;
        }
        if (!read_some(-1))
            return false;
    }
}

int PtySession::reap() {
    int status = 0;
    while (waitpid(child_, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A program ended by SIGKILL gives 128 + 9 = 137.
    status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return status_;
}

int PtySession::finish() {
    while (read_some(-1)) {
    }
    return status_ >= 0 ? status_ : reap();
}

termios PtySession::mode() const {
    termios mode{};
    if (tcgetattr(master_, &mode) != 0)
        throw std::runtime_error("tcgetattr failed");
    return mode;
}

bool PtySession::ends_within(int milliseconds) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The cast below rounds down, so 0.4 ms left would become a poll of 0 and spin; the added 1
    // makes it wait.
    for (auto now = steady_clock::now(); now < deadline && !closed_; now = steady_clock::now())
        read_some(
            static_cast<int>(duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1);
    return closed_;
}

int PtySession::press_until_end(char key) {
    using namespace std::chrono;
    while (!closed_) {
        send(std::string_view(&key, 1));
        // One press a tenth of a second, whatever the screen shows meanwhile.
        auto next = steady_clock::now() + milliseconds(100);
        for (auto now = steady_clock::now(); now < next && !closed_; now = steady_clock::now())
            read_some(static_cast<int>(duration_cast<milliseconds>(next - now).count()) + 1);
    }
    return finish();
}

} // namespace vek::test
