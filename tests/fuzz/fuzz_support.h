// What the fuzzers share: a scratch directory of their own to work in, so
// that nothing they do with files reaches outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vek::fuzz {

// Creates a fresh directory (on a memory file system where there is one) and
// makes it the current directory; gives its absolute path. Call it once.
const std::string& enter_scratch_dir();

// Writes `bytes` to `path`, replacing what was there; aborts on failure.
void put_file(const std::string& path, std::string_view bytes);

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a message naming the broken rule, so the fuzzer keeps
// the input that showed it.
[[noreturn]] void broken(const char* rule, std::string_view input);

} // namespace vek::fuzz
