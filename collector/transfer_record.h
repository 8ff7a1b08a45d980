// A note in the history directory that an append is under way. A run that
// dies between starting a transfer and deleting its log leaves the note, and
// the next run takes back what that transfer appended while the log still
// holds it, so the log is stored once, not one and a half times or twice.
#pragma once

#include <cstdint>
#include <string>

namespace vek {

class TransferRecord {
  public:
    // `directory`: the history directory as a host path, "" for the current one.
    explicit TransferRecord(std::string directory);

    // Notes, flushed to disk, that `log_path` is about to be appended to
    // `history_path`, which is `history_length` bytes long. Throws DosError.
    void begin(const std::string& history_path, std::int64_t history_length,
               const std::string& log_path);

    // The transfer is over: its log was deleted or is to stay.
    void end();

    // Undoes the append that a stopped run left behind, when the log it came
    // from is still there, the same file, and begins with what was appended.
    // Anything else is left as it is. Never throws.
    void recover();

  private:
    std::string path_;
};

} // namespace vek
