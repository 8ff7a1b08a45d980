#include "tone.h"

#include <linux/kd.h>
#include <sys/ioctl.h>

namespace vek {
namespace {

// The PC timer's input clock, which the kernel's tone ioctls divide.
constexpr long timer_clock_hz = 1193180;

class VirtualConsoleTone : public ToneDevice {
  public:
    explicit VirtualConsoleTone(int fd) : fd_(fd) {}
    ~VirtualConsoleTone() override { stop(); }

    void start(int frequency, std::chrono::microseconds length) override {
        long milliseconds = static_cast<long>(length.count() / 1000);
        if (frequency <= 0 || milliseconds <= 0)
            return;
        if (milliseconds > 0xffff)
            milliseconds = 0xffff;
        long argument = (milliseconds << 16) | (timer_clock_hz / frequency);
        ioctl(fd_, KDMKTONE, argument);
    }

    void stop() override { ioctl(fd_, KIOCSOUND, 0); }

  private:
    int fd_;
};

} // namespace

std::unique_ptr<ToneDevice> open_tone_device(int fd) {
    // The kernel refuses KIOCSOUND on anything but a virtual console it lets
    // us drive, which is exactly the test we want.
    if (ioctl(fd, KIOCSOUND, 0) == 0)
        return std::make_unique<VirtualConsoleTone>(fd);
    return std::make_unique<SilentTone>();
}

} // namespace vek
