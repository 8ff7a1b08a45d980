// The speaker behind the console's tones.
#pragma once

#include <chrono>
#include <memory>

namespace vek {

class ToneDevice {
  public:
    virtual ~ToneDevice() = default;
    // Starts a tone that stops by itself after `length`.
    virtual void start(int frequency, std::chrono::microseconds length) = 0;
    // Stops the tone last started if it still sounds; nothing otherwise.
    virtual void stop() = 0;
};

// A device that makes no sound; the console keeps the timing all the same.
class SilentTone : public ToneDevice {
  public:
    void start(int, std::chrono::microseconds) override {}
    void stop() override {}
};

// The speaker of the Linux virtual console on `fd` when the kernel lets this
// process use it, else silence.
std::unique_ptr<ToneDevice> open_tone_device(int fd);

} // namespace vek
