// The zlib stream that all inflating with zlib here goes through: raw
// deflate data, as an entry stores it, without zlib's own header or check.
#pragma once

#include <zlib.h>

#include <new>

namespace vek {

class InflateStream {
  public:
    InflateStream() {
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~InflateStream() { inflateEnd(&stream_); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    z_stream& get() { return stream_; }
    // Ready for another deflate stream, its memory kept.
    void reset() { inflateReset(&stream_); }

  private:
    z_stream stream_{};
};

} // namespace vek
