/*
 * Builds the console from the standard streams and a tone device declared earlier, hence destroyed
 * later.
 */
#include "configurator.h"

#include "process.h"

int main() {
    vek::survive_write_failures();
    vek::ConsoleStreams streams = vek::standard_streams();
    std::unique_ptr<vek::ToneDevice> tones = vek::open_tone_device(streams.output_fd);
    vek::Console console(streams, *tones);
    return vek::run_configurator(console);
}
