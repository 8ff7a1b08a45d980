/*
 * Keeps at most one player thread alive: start joins the previous one before launching the next,
 * and the player checks a mutex-guarded flag between pieces.
 */
#include "tone_win32.h"

namespace vek {
namespace win32 {

BeepTone::~BeepTone() {
    stop();
}

void BeepTone::start(int frequency, std::chrono::microseconds length) {
    stop();
    auto milliseconds = static_cast<DWORD>(length.count() / 1000);
    // Frequency 0 is a rest: silence for its length, which the console times.
    if (frequency <= 0 || milliseconds == 0)
        return;
    // Needs no lock, since stop() has already joined the thread that read the flag.
    stopping_ = false;
    player_ = std::thread(&BeepTone::play, this, static_cast<DWORD>(frequency), milliseconds);
}

void BeepTone::play(DWORD frequency, DWORD milliseconds) {
    while (milliseconds > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
        }
        // A 120 ms tone becomes pieces of 50, 50 and 20, so the unsigned remainder reaches exactly
        // zero.
        DWORD piece = milliseconds < piece_ms ? milliseconds : piece_ms;
        beep_(frequency, piece);
        milliseconds -= piece;
    }
}

void BeepTone::stop() {
    if (!player_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    player_.join();
}

} // namespace win32

std::unique_ptr<ToneDevice> open_tone_device(int) {
    return std::make_unique<win32::BeepTone>();
}

} // namespace vek
