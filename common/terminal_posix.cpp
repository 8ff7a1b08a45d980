/*
 * Drives the terminal through escape sequences for output and termios for the keyboard.
 * reset_at_exit() and enter_raw_mode() each record a descriptor and install the shared handlers,
 * after which give_back() can undo both from normal code, at exit or inside a signal handler.
 * Reading has two ways: single key bytes in raw mode, and blocks of redirected input, during which
 * SIGINT has a handler of its own.
 */
#include "terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vek::terminal {
namespace {

// Erasing the screen does not move the cursor, so a second sequence sends it home.
constexpr std::string_view clear_sequence = "\x1b[2J\x1b[H";
constexpr std::string_view reset_sequence = "\x1b[0m";

volatile sig_atomic_t guarded_fd = -1;
volatile sig_atomic_t raw_fd = -1;
termios saved_mode;
bool handlers_installed = false;

// Changes none of the shared state, so it may run more than once, as after reset_now() and again
// at exit.
void give_back() {
    int fd = guarded_fd;
    if (fd >= 0) {
        // Only async-signal-safe calls here: this also runs in a signal handler.
        ssize_t ignored = ::write(fd, reset_sequence.data(), reset_sequence.size());
        (void)ignored;
    }
    int keyboard = raw_fd;
    if (keyboard >= 0)
        tcsetattr(keyboard, TCSANOW, &saved_mode);
}

void on_fatal_signal(int signal_number) {
    give_back();
    // The default action must be back before the raise, or the signal would lead here again
    // instead of ending the program.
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

volatile sig_atomic_t break_seen = 0;

void note_break(int) {
    break_seen = 1;
}

// The SGR sequence for a console colour (0 to 15, plus 16 to blink) on black.
std::string colour_sequence(int colour) {
    // Console colours count blue as 1 and red as 4, the terminal's codes the other way round:
    // colour 1 gives 34, colour 4 gives 31. Entries from 8 on are the bright ones.
    static constexpr int foreground[16] = {30, 34, 32, 36, 31, 35, 33, 37,
                                           90, 94, 92, 96, 91, 95, 93, 97};
    // The leading 0 clears earlier attributes, so blinking does not carry over into a steady
    // colour.
    std::string sequence = "\x1b[0;";
    if (colour >= 16)
        sequence += "5;";
    sequence += std::to_string(foreground[colour % 16]);
    sequence += ";40m";
    return sequence;
}

} // namespace

bool is_terminal(int fd) {
    return isatty(fd) == 1;
}

std::optional<StreamIdentity> stream_identity(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return std::nullopt;
    return StreamIdentity{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino)};
}

void write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void show_colour(int fd, int colour) {
    write(fd, colour_sequence(colour));
}

void clear(int fd) {
    write(fd, clear_sequence);
}

void reset_colours(int fd) {
    write(fd, reset_sequence);
}

void ring_bell(int fd) {
    write(fd, "\a");
}

void reset_at_exit(int fd) {
    // The first descriptor stays the guarded one; later calls change nothing.
    if (guarded_fd >= 0)
        return;
    guarded_fd = fd;
    install_handlers();
}

void reset_now() {
    give_back();
}

bool enter_raw_mode(int fd) {
    // Already raw: succeeds for the same descriptor only, and keeps the saved mode from being
    // overwritten by the raw one.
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
    // Without ICANON bytes arrive before Enter, and without ISIG Ctrl+C arrives as byte 3 instead
    // of raising SIGINT.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    mode.c_cflag |= CS8;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &mode) != 0) {
        // The mode was not taken, so the handlers must not try to give it back.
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
    // poll takes any negative time as no limit; -1 stands for all of them.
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

std::optional<char> read_key_byte(int fd) {
    char byte;
    for (;;) {
        ssize_t got = ::read(fd, &byte, 1);
        if (got == 1)
            return byte;
        if (got < 0 && errno == EINTR)
            continue;
        // The end of input and a read error look the same to the caller.
        return std::nullopt;
    }
}

InputRead read_input(int fd, char* buffer, std::size_t capacity) {
    // Cleared before the handler goes in, so that a break from an earlier read does not end this
    // one.
    break_seen = 0;
    struct sigaction action {};
    action.sa_handler = note_break;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: the read must return
    struct sigaction previous {};
    sigaction(SIGINT, &action, &previous);
    ssize_t got;
    // An interruption by another signal starts the read again; only a noted break leaves the loop
    // without data.
    do
        got = ::read(fd, buffer, capacity);
    while (got < 0 && errno == EINTR && !break_seen);
    // The earlier handling of SIGINT returns before any result is given, so Ctrl+C acts as before
    // once the read is over.
    sigaction(SIGINT, &previous, nullptr);
    if (break_seen)
        return InputRead{0, true};
    return InputRead{got > 0 ? static_cast<std::size_t>(got) : 0, false};
}

} // namespace vek::terminal
