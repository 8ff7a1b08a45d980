/*
 * Wires the standard streams, a tone device and the system clock into the collector, whose result
 * becomes the exit status.
 */
#include "collector.h"

#include "process.h"

int main(int argc, char** argv) {
    vek::survive_write_failures();
    vek::ConsoleStreams streams = vek::standard_streams();
    std::unique_ptr<vek::ToneDevice> tones = vek::open_tone_device(streams.output_fd);
    vek::Console console(streams, *tones);
    return vek::run_collector(std::vector<std::string>(argv + 1, argv + argc), console,
                              std::chrono::system_clock::now);
}
