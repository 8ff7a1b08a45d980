// The power switch of the test servers that lose power on demand (the
// power-cut file system and the power-cut disk), worked through their control
// file MOUNTPOINT/.powercut, one command per write:
//   sync      everything as it stands becomes durable
//   freeze    nothing becomes durable any more: the power is off from here
//   after K   freeze right after the Kth flush from now
//   cut       put back the durable state
//   torn      the same, but the last write not made durable lands in part:
//             its whole sectors before its last, and half of its last one
// and read back as "flushes N\nfrozen 0|1\n".
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

class PowerSwitch {
  public:
    bool off() const { return frozen_; }
    long flushes() const { return flushes_; }

    // A flush of the server's own: the power goes after the one that
    // "after K" named.
    void count_flush() {
        ++flushes_;
        if (freeze_after_ > 0 && flushes_ == freeze_after_)
            frozen_ = true;
    }
    // Everything became durable: the power is on and no flush is counted.
    void reset() {
        frozen_ = false;
        freeze_after_ = 0;
        flushes_ = 0;
    }

    // A write to the control file: its size, or -EINVAL for no command.
    // `all_durable()` makes everything durable (and resets the switch),
    // `cut(torn)` puts back the durable state.
    template <class AllDurable, class Cut>
    int write(const char* buffer, size_t size, AllDurable all_durable, Cut cut) {
        std::string command(buffer, size);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
            command.pop_back();
        if (command == "sync")
            all_durable();
        else if (command == "freeze")
            frozen_ = true;
        else if (command.rfind("after ", 0) == 0) {
            freeze_after_ = std::atol(command.c_str() + 6);
            flushes_ = 0;
        } else if (command == "cut")
            cut(false);
        else if (command == "torn")
            cut(true);
        else
            return -EINVAL;
        return static_cast<int>(size);
    }

    // A read of the control file from `offset`.
    int read(char* buffer, size_t size, off_t offset) const {
        const std::string text =
            "flushes " + std::to_string(flushes_) + "\nfrozen " + (frozen_ ? "1" : "0") + "\n";
        if (offset >= static_cast<off_t>(text.size()))
            return 0;
        const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
        std::memcpy(buffer, text.data() + offset, n);
        return static_cast<int>(n);
    }

  private:
    bool frozen_ = false;
    long flushes_ = 0;
    long freeze_after_ = 0;
};
