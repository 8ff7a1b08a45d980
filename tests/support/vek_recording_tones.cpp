// The collector as its own main builds it, but with a tone device that
// appends each tone's start and stop to the file VEK_TEST_EVENTS names, one
// line each: the monotonic time in nanoseconds, then "tone FREQUENCY LENGTH_US"
// or "stop". Only the tests build this program.
#include "collector.h"
#include "event_log.h"

#include <csignal>
#include <string>

namespace {

class LoggedTone : public vek::ToneDevice {
  public:
    void start(int frequency, std::chrono::microseconds length) override {
        vek::test::log_event("tone " + std::to_string(frequency) + " " +
                             std::to_string(length.count()));
    }
    void stop() override { vek::test::log_event("stop"); }
};

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    vek::ConsoleStreams streams = vek::standard_streams();
    LoggedTone tones;
    vek::Console console(streams, tones);
    return vek::run_collector(std::vector<std::string>(argv + 1, argv + argc), console,
                              std::chrono::system_clock::now);
}
