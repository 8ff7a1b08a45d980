// How far a long entry has come, shown while it is written as one line
// rewritten in place ("Adding NAME  42%"), and wiped once it is written, so
// that the screen ends as it would have without it. Only a terminal on
// standard output shows it: that is where the lines that name the files go,
// and in a file or a pipe the rewritten line would be bytes for nobody.
#pragma once

#include <cstdint>
#include <string>

namespace vek {

class Progress {
  public:
    // An entry of more than this much content to write is long.
    static constexpr std::uint64_t long_entry = std::uint64_t{8} << 20;

    // Shows nothing unless `shown`.
    explicit Progress(bool shown) : shown_(shown) {}
    ~Progress() { end(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // An entry begins whose content is `total` bytes; `told` is the line
    // that named it ("Adding NAME"). Shown when the entry is long.
    void begin(const std::string& told, std::uint64_t total);
    // `done` of the entry's bytes are written.
    void advance(std::uint64_t done);
    // The entry is written, or given up: the line goes.
    void end();

  private:
    void show(int percent);

    bool shown_;
    bool showing_ = false;
    std::string told_;
    std::uint64_t total_ = 0;
    int percent_ = -1;
    std::size_t width_ = 0; // of the line on the screen
};

} // namespace vek
