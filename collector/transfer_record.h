// The collector's note in the history directory (".vek-transfer"): the
// transfer under way, if any, and the logs that a -D night stored but could
// not delete (a mailer that holds its log open day and night), with how many
// of their first bytes the history holds.
//
// A run that dies between starting a transfer and settling it leaves the
// note, and the next run takes back what that transfer appended while the
// log still holds it, so the log is stored once, not one and a half times or
// twice. A log noted as kept is stored from where its stored part ends, so
// what the mailer writes after a night is stored by the next, once.
//
// What the note says is trusted only where the running user or root made
// it (another who may write the history directory could write one, with an
// identity and a CRC anyone who may read the log can take), only for names
// of the two directories as this run opened them, only for the very log it
// names, proved so by its birth or its generation (stored_part.h), and only
// for bytes the log still holds: a kept log's stored part by its CRC, a
// transfer taken back where the log holds every byte that would go.
// Anything else is left as it is: at worst stored twice, never lost.
#pragma once

#include "file_system.h"
#include "stored_part.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek {

// A transfer under way: `log_name` of the home directory, `log_size` bytes
// long when measured, appended to `history_name` of the history directory,
// which held `history_length` bytes before. Its first `skip` bytes were
// stored by an earlier night: once the whole log is appended they are cut
// out again (`cutting`).
struct UnderWay {
    std::string history_name;
    std::int64_t history_length = 0;
    std::string log_name;
    FileIdentity log;
    std::int64_t skip = 0;
    bool cutting = false;
};

// A log that stays, of which the history holds the first `stored` bytes,
// whose CRC is `crc`.
struct KeptLog {
    std::string log_name;
    FileIdentity log;
    std::int64_t stored = 0;
    std::uint32_t crc = 0;
    StoredPart part() const { return StoredPart{log, static_cast<std::uint64_t>(stored), crc}; }
};

class TransferRecord {
  public:
    // The note lives in `history`; the logs are in `home`. Both stay open
    // while this lives.
    TransferRecord(const Directory& history, const Directory& home);

    // Reads what a stopped run left: takes back its transfer where that is
    // safe, and keeps what the note says of the logs that stay. Never throws.
    void recover();

    // What the history already holds of the first bytes of the log
    // `log_name`, open as `log`: what a kept log's note says, where it is
    // proved of this very file as it is now; else nothing. Throws DosError.
    std::optional<KeptLog> stored_of(const std::string& log_name, const File& log) const;

    // Notes, flushed to disk, that a transfer begins. Throws DosError.
    void begin(const UnderWay& transfer);
    // Notes that the transfer's skipped start is being cut out. Throws
    // DosError.
    void cutting();
    // The transfer is over but could not be settled: it is taken back as a
    // stopped run's would be, where that is safe. Throws DosError.
    void take_back();
    // The transfer is over. `kept`: the log and what of it the history
    // holds, to remember while it stays. Throws DosError.
    void end(const std::optional<KeptLog>& kept);
    // The log has gone: nothing is remembered of it. Never throws.
    void forget(const std::string& log_name);

  private:
    void write() const;
    // Whether no file stands under the log's name or its hidden one.
    bool log_gone(const std::string& log_name) const;

    const Directory& history_;
    const Directory& home_;
    std::optional<UnderWay> under_way_;
    std::vector<KeptLog> kept_;
    // Whether this run removed the note and flushed the folder since it
    // last wrote one.
    mutable bool gone_on_disk_ = false;
};

// Whether `count` bytes of `history` from `at` are the bytes of `log` from
// `log_at`. Throws DosError.
bool holds_bytes_of(const File& history, std::int64_t at, const File& log, std::int64_t log_at,
                    std::int64_t count);

} // namespace vek
