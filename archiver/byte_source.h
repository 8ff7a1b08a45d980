// Bytes of an archive as it was before this run, read at their offsets:
// from the archive itself, or from where the rollback record saved them.
#pragma once

#include <cstdint>
#include <span>

namespace vek {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The old archive's offsets this source holds, from start() to end().
    virtual std::uint64_t start() const = 0;
    virtual std::uint64_t end() const = 0;
    // All of `buffer` from `offset`. Throws ArchiverError.
    virtual void read(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

} // namespace vek
