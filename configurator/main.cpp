#include "configurator.h"

#include <csignal>

int main() {
    // A screen that went away must not end the dialogue unreported, and a
    // file past the size limit must fail its write ("Disk full") instead of
    // killing the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    vek::ConsoleStreams streams = vek::standard_streams();
    std::unique_ptr<vek::ToneDevice> tones = vek::open_tone_device(streams.output_fd);
    vek::Console console(streams, *tones);
    return vek::run_configurator(console);
}
