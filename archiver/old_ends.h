// Where the old deflate data of the entries a night extends end, read from
// the old archive before the night is laid out: a night's new bytes follow
// them as they are deflated, without the old content inflated anew.
#pragma once

#include "byte_source.h"
#include "compression.h"
#include "entry_info.h"
#include "night_layout.h"
#include "night_plan.h"

#include <string>
#include <vector>

namespace vek {

// For each of `entries` that `planned` extends and that is deflated, where
// its deflate data's final block lies; nothing for any other, nor for data
// that are not one whole deflate stream. Read from `bytes`. Throws
// ArchiverError, the entry damaged where its deflate data inflate to other
// content than its record says; `shown` names the archive.
OldEnds find_old_ends(const ByteSource& bytes, const std::vector<EntryInfo>& entries,
                      const std::vector<Planned>& planned, const std::string& shown);

} // namespace vek
