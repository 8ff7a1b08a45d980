// A console writing to a pipe, as when standard output is redirected, and
// what it wrote.
#pragma once

#include "console.h"
#include "tone.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vek::test {

// Hands a Console the write end of a pipe and reads back what came through. Nothing reads before
// output(), so the text must fit in the pipe. output() ends the Console, and console() must not be
// used after it.
class RedirectedConsole {
  public:
    explicit RedirectedConsole(ToneDevice* tones = nullptr) {
        if (pipe(fds_) != 0)
            throw std::runtime_error("pipe");
        console_.emplace(ConsoleStreams{fds_[1], false, -1, false}, tones ? *tones : silent_);
    }
    ~RedirectedConsole() {
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    Console& console() { return *console_; }
    std::string output() {
        // The Console goes before its descriptor is closed, and the write end must close or the
        // read below would never end.
        console_.reset();
        close(fds_[1]);
        fds_[1] = -1;
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = read(fds_[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }

  private:
    int fds_[2];
    // Declared before console_, so it outlives the Console that is given it.
    SilentTone silent_;
    std::optional<Console> console_;
};

} // namespace vek::test
