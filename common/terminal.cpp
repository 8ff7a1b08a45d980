/*
 * Switches a terminal's keyboard to raw mode and sees that mode and colours are given back at exit
 * or on a fatal signal. The descriptors and the saved mode are shared by the setup functions and
 * the signal handler, so each is set before the state it guards is changed. Waiting for input and
 * discarding it use only the descriptor passed in.
 */
#include "terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace vek::terminal {
namespace {

// -1 means that there is nothing to give back; the type lets a signal handler read the value
// whole.
volatile sig_atomic_t guarded_fd = -1;
volatile sig_atomic_t raw_fd = -1;
// Holds a real mode only while raw_fd is not negative.
termios saved_mode;
bool handlers_installed = false;

void give_back() {
    int fd = guarded_fd;
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, reset_sequence.data(), reset_sequence.size());
        (void)ignored;
    }
    int keyboard = raw_fd;
    if (keyboard >= 0)
        tcsetattr(keyboard, TCSANOW, &saved_mode);
}

void on_fatal_signal(int signal_number) {
    give_back();
    // With the default action back in place, raising the signal again ends the program by that
    // signal, so its parent sees the true cause.
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Once for the program: the terminal is given back at exit and when one of
// the signals that end a program from outside arrives.
void install_handlers() {
    if (handlers_installed)
        return;
    handlers_installed = true;
    std::atexit(give_back);
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        std::signal(signal_number, on_fatal_signal);
}

} // namespace

bool is_terminal(int fd) {
    return isatty(fd) == 1;
}

std::string colour_sequence(int colour) {
    static constexpr int foreground[16] = {30, 34, 32, 36, 31, 35, 33, 37,
                                           90, 94, 92, 96, 91, 95, 93, 97};
    std::string sequence = "\x1b[0;";
    if (colour >= 16)
        sequence += "5;";
    // Colour 20 is 4 with blinking: foreground[4] is 31, giving ESC[0;5;31;40m.
    sequence += std::to_string(foreground[colour % 16]);
    sequence += ";40m";
    return sequence;
}

void reset_at_exit(int fd) {
    if (guarded_fd >= 0)
        return;
    guarded_fd = fd;
    install_handlers();
}

void reset_now() {
    give_back();
}

bool enter_raw_mode(int fd) {
    // A second call must not save the mode again, as it would then save the raw one. Another
    // descriptor is refused.
    if (raw_fd >= 0)
        return raw_fd == fd;
    termios mode;
    if (tcgetattr(fd, &mode) != 0)
        return false;
    saved_mode = mode;
    install_handlers();
    // The handlers must see the saved mode before the terminal changes.
    raw_fd = fd;
    mode.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    mode.c_cflag |= CS8;
    // A read blocks until one byte is there, with no timer.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &mode) != 0) {
        raw_fd = -1;
        return false;
    }
    return true;
}

void leave_raw_mode() {
    int fd = raw_fd;
    if (fd < 0)
        return;
    tcsetattr(fd, TCSANOW, &saved_mode);
    raw_fd = -1;
}

bool wait_for_input(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    int wait = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    for (;;) {
        int ready = poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

void discard_input(int fd) {
    tcflush(fd, TCIFLUSH);
}

} // namespace vek::terminal
