// A tone device that notes when each tone starts and when it is stopped, so
// that tests can see the order and spacing of the tones.
#pragma once

#include "tone.h"

#include <chrono>
#include <vector>

namespace vek::test {

struct ToneEvent {
    enum Kind { start, stop } kind;
    int frequency = 0; // of a start
    std::chrono::microseconds length{};
    std::chrono::steady_clock::time_point at;
};

class RecordingTone : public ToneDevice {
  public:
    void start(int frequency, std::chrono::microseconds length) override {
        events.push_back({ToneEvent::start, frequency, length, std::chrono::steady_clock::now()});
    }
    void stop() override {
        events.push_back({ToneEvent::stop, 0, {}, std::chrono::steady_clock::now()});
    }

    std::vector<ToneEvent> events;
};

// Two timer ticks of 1/18.2 s, the length of every tone the collector sounds.
inline constexpr std::chrono::microseconds two_ticks{109890};

} // namespace vek::test
