// A program run on a pseudo-terminal of 80 by 25, typed into as a person
// would, with every byte it sends to the screen kept.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace vek::test {

class PtySession {
  public:
    // `input_fd` and `output_fd`, when given, become the program's standard
    // input and output instead of the terminal.
    PtySession(const std::string& program, const std::vector<std::string>& arguments = {},
               const std::string& cwd = {}, int input_fd = -1, int output_fd = -1);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void send(std::string_view keys);
    // Reads the screen until `text` appears after the end of the last text
    // waited for. False when the program ended without showing it.
    bool wait_for(std::string_view text);
    // Reads the screen to the program's end; gives its exit status (128 +
    // the signal when a signal ended it).
    int finish();
    // Presses `key` again and again until the program ends, as a person does
    // at a key wait; gives the exit status.
    int press_until_end(char key);

    pid_t pid() const { return child_; }
    // The terminal's line mode as it stands.
    termios mode() const;
    // True when the program has ended within `milliseconds`.
    bool ends_within(int milliseconds);

    // Every byte the screen has received so far.
    const std::string& screen() const { return screen_; }

  private:
    // Reads what is there, waiting at most `timeout_ms` (forever when
    // negative). False once the program's side has closed.
    bool read_some(int timeout_ms);
    int reap();

    int master_ = -1;
    pid_t child_ = -1;
    bool closed_ = false;
    int status_ = -1;
    std::string screen_;
    size_t mark_ = 0;
};

} // namespace vek::test
