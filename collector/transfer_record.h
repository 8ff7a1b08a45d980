// A note in the history directory that an append is under way. A run that
// dies between starting a transfer and deleting its log leaves the note, and
// the next run takes back what that transfer appended while the log still
// holds it, so the log is stored once, not one and a half times or twice.
//
// The note is trusted only for a history file in its own directory and a log
// in the mailer's home directory, the same log file (device and inode) that
// it names, and only when the history file's added bytes are the log's
// first; anything else is left as it is.
#pragma once

#include "file_system.h"

#include <cstdint>
#include <string>

namespace vek {

class TransferRecord {
  public:
    // The note lives in `history`; the logs are in `home`. Both stay open
    // while this lives.
    TransferRecord(const Directory& history, const Directory& home);

    // Notes, flushed to disk, that the log `log_name` of the home directory,
    // whose identity is `log`, is about to be appended to `history_name` of
    // the history directory, which is `history_length` bytes long. Throws
    // DosError.
    void begin(const std::string& history_name, std::int64_t history_length,
               const std::string& log_name, const FileIdentity& log);

    // The transfer is over: its log was deleted or is to stay.
    void end();

    // Undoes the noted append (one a stopped run left behind, or one that did
    // not store the log whole), when the log it came from is still there, the
    // same file, and begins with what was appended.
    // Anything else is left as it is. Never throws.
    void recover();

  private:
    const Directory& history_;
    const Directory& home_;
};

} // namespace vek
