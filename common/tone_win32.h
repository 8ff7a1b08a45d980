// The Windows speaker behind the console's tones: Beep, which sounds for a
// whole duration before it returns, played on a thread of its own in short
// pieces so that a tone returns at once and can be cut short.
#pragma once

#include "tone.h"

#include <mutex>
#include <thread>
#include <windows.h>

namespace vek::win32 {

class BeepTone : public ToneDevice {
  public:
    // The longest piece of a tone: how late a cut-short tone may stop.
    static constexpr DWORD piece_ms = 50;

    using BeepCall = BOOL (*)(DWORD frequency, DWORD milliseconds);
    explicit BeepTone(BeepCall beep = Beep) : beep_(beep) {}
    ~BeepTone() override;

    void start(int frequency, std::chrono::microseconds length) override;
    void stop() override;

  private:
    void play(DWORD frequency, DWORD milliseconds);

    BeepCall beep_;
    std::thread player_;
    std::mutex mutex_;
    bool stopping_ = false;
};

} // namespace vek::win32
