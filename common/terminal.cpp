#include "terminal.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace vek::terminal {
namespace {

volatile sig_atomic_t guarded_fd = -1;

void write_reset() {
    int fd = guarded_fd;
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, reset_sequence.data(), reset_sequence.size());
        (void)ignored;
    }
}

void on_fatal_signal(int signal_number) {
    write_reset();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

} // namespace

bool is_terminal(int fd) { return isatty(fd) == 1; }

std::string colour_sequence(int colour) {
    static constexpr int foreground[16] = {30, 34, 32, 36, 31, 35, 33, 37,
                                           90, 94, 92, 96, 91, 95, 93, 97};
    std::string sequence = "\x1b[0;";
    if (colour >= 16)
        sequence += "5;";
    sequence += std::to_string(foreground[colour % 16]);
    sequence += ";40m";
    return sequence;
}

void reset_at_exit(int fd) {
    if (guarded_fd >= 0)
        return;
    guarded_fd = fd;
    std::atexit(write_reset);
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        std::signal(signal_number, on_fatal_signal);
}

void reset_now() { write_reset(); }

} // namespace vek::terminal
