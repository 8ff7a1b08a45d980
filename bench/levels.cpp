// What each of libdeflate's levels costs and gives on a night's files, as
// pkzip deflates them, against zlib's level 9 on each file whole (what
// zip -9 writes): the numbers that -ex's levels for a machine's processors
// rest on (deflate_levels()).
//
//   vek-levels PIECE_KIB FILE...   each file cut into pieces of PIECE_KIB
//                                  (the last one shorter), one thread
//
// Times are the thread's CPU time, the least of three runs.

#include "compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

namespace {

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

using Files = std::vector<std::vector<std::uint8_t>>;

struct Measured {
    double seconds = 0;
    std::uint64_t size = 0;
};

template <typename Deflate> Measured least_of_three(const Deflate& deflate) {
    // The start value is larger than any real run, so the first run replaces it. The size is that
    // of the last run; each run deflates the same bytes.
    Measured best{1e30, 0};
    for (int run = 0; run < 3; ++run) {
        const double started = cpu_seconds();
        const std::uint64_t size = deflate();
        best = {std::min(best.seconds, cpu_seconds() - started), size};
    }
    return best;
}

std::uint64_t zlib_nine(const Files& files) {
    std::uint64_t total = 0;
    for (const auto& file : files) {
        z_stream stream{};
        // Negative window bits ask for raw deflate data, without zlib's header and checksum, so
        // that the total counts what a zip entry would store.
        deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        // With room for deflateBound() bytes, a single deflate() call with Z_FINISH can end the
        // stream, and no loop is needed.
        std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(file.size())));
        stream.next_in = const_cast<Bytef*>(file.data());
        stream.avail_in = static_cast<uInt>(file.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        total += stream.total_out;
        deflateEnd(&stream);
    }
    return total;
}

std::uint64_t in_pieces(const Files& files, std::size_t piece, int level) {
    std::uint64_t total = 0;
    for (const auto& file : files) {
        for (std::size_t at = 0; at < file.size(); at += piece) {
            const std::size_t length = std::min(piece, file.size() - at);
            // Only the piece that reaches the file's end is marked last. With pieces of 1024 KiB,
            // a file of 2500 KiB gives 1024, 1024 and 452, the third being last; one of 2048 KiB
            // gives two, the second being last. An empty file gives no piece and adds nothing.
            const bool last = at + length == file.size();
            total +=
                vek::deflate_piece(std::span(file.data() + at, length), level, last).data.size();
        }
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vek-levels PIECE_KIB FILE...\n");
        return 2;
    }
    // The shift turns KiB into bytes. strtoul() gives 0 for text that is no number, which the test
    // below refuses; a piece of 0 would keep in_pieces() from ever moving on.
    const std::size_t piece = std::strtoul(argv[1], nullptr, 10) << 10;
    if (piece == 0) {
        std::fprintf(stderr, "vek-levels: no piece length\n");
        return 2;
    }
    // The files are read whole before anything is timed, so reading them is in none of the
    // figures.
    Files files;
    std::uint64_t bytes = 0;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vek-levels: cannot read %s\n", argv[i]);
            return 1;
        }
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        bytes += files.back().size();
    }
    // Measured once, as the base of both ratios in every row below.
    const Measured zlib = least_of_three([&] { return zlib_nine(files); });
    std::printf("%zu files, %llu bytes, pieces of %zu KiB; zlib 9: %.1f ms, %llu bytes\n",
                files.size(), static_cast<unsigned long long>(bytes), piece >> 10,
                zlib.seconds * 1e3, static_cast<unsigned long long>(zlib.size));
    std::printf("| level | CPU time | × zlib 9 | size × zlib 9 |\n| --- | --- | --- | --- |\n");
    for (int level = 6; level <= 12; ++level) {
        // A ratio below 1 means less time or fewer bytes than zlib: a size of 0.9800 is two per
        // cent smaller.
        const Measured ours = least_of_three([&] { return in_pieces(files, piece, level); });
        std::printf("| %d | %.1f ms | %.2f× | %.4f× |\n", level, ours.seconds * 1e3,
                    ours.seconds / zlib.seconds,
                    static_cast<double>(ours.size) / static_cast<double>(zlib.size));
    }
    return 0;
}
