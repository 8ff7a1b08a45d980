// A file written beside the name it is for and put in place whole: made
// under a passing name, written in pieces, flushed and read back where the
// caller asks, renamed over its name by commit(), and removed when it is
// dropped uncommitted, so that a reader of the name finds the earlier file
// or the new one, never a part.
#pragma once

#include "file_system.h"

#include <string>

namespace vek {

class PendingFile {
  public:
    // Makes `passing` anew in `directory`, which must outlive it, what a
    // stopped one left under that name removed first; `name` is where it
    // goes. Throws DosError.
    static PendingFile create(const Directory& directory, std::string passing, std::string name,
                              NewFileAccess access);
    // Takes on `passing`, already made by the caller, who keeps its file
    // and closes it before put_in_place().
    static PendingFile over(const Directory& directory, std::string passing, std::string name);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // Uncommitted, the file is closed and removed; the name keeps what it had.
    ~PendingFile();

    // The file made by create().
    File& file() { return file_; }
    // Closes the file made by create(), every error reported.
    void close() { file_.close_checked(); }
    // The file as written, opened again by its passing name for reading.
    File read_back() const { return directory_->open_for_reading(passing_); }
    // Renames it over its name, whatever stands there (a rename never
    // writes through a link), and closes what is still open first.
    void put_in_place();
    // put_in_place(), then the directory flushed where it is to last now.
    void commit(Durability durability = Durability::lasting);

  private:
    PendingFile(const Directory& directory, std::string passing, std::string name);

    const Directory* directory_;
    std::string passing_;
    std::string name_;
    File file_;
    bool done_ = false; // put in place, or handed on
};

} // namespace vek
