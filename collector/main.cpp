#include "collector.h"

#include <csignal>

int main(int argc, char** argv) {
    // A screen that went away must not stop the night's work.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit hit while noting a transfer skips the note, as a
    // full disk does, instead of ending the run.
    std::signal(SIGXFSZ, SIG_IGN);
    vek::ConsoleStreams streams = vek::standard_streams();
    std::unique_ptr<vek::ToneDevice> tones = vek::open_tone_device(streams.output_fd);
    vek::Console console(streams, *tones);
    return vek::run_collector(std::vector<std::string>(argv + 1, argv + argc), console,
                              std::chrono::system_clock::now);
}
