// What a shape of packing costs in memory and gives in size: a file deflated
// through pkzip's queue at the levels, piece length and threads given, against
// zlib's level 9 on the whole file (what zip -9 writes).
//
//   vek-shapes LEVEL STRONG EVERY PIECE_KIB THREADS FILE
//
// STRONG deflates one piece in EVERY, LEVEL the others (as deflate_plan()
// gives them). Prints the peak resident memory of the process, what it held
// before the queue began, the wall time and the size × zlib 9's.

#include "deflate_queue.h"
#include "process.h"

#include <zlib.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

// The file read front to back, as the archiver reads a history file.
class FileContent : public vek::ContentSource {
  public:
    explicit FileContent(const char* path) : in_(path, std::ios::binary) {
        in_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(in_.tellg());
        in_.seekg(0);
    }
    bool good() const { return static_cast<bool>(in_); }
    std::uint64_t size() const override { return size_; }
    void read_exactly(std::span<std::uint8_t> buffer) override {
        in_.read(reinterpret_cast<char*>(buffer.data()),
                 static_cast<std::streamsize>(buffer.size()));
    }

  private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long resident_kib() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * 4;
}

std::uint64_t zlib_nine(const char* path) {
    std::ifstream in(path, std::ios::binary);
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> input(1 << 20), output(1 << 20);
    for (bool end = false; !end;) {
        in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
        end = in.gcount() < static_cast<std::streamsize>(input.size());
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(in.gcount());
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            deflate(&stream, end ? Z_FINISH : Z_NO_FLUSH);
        } while (stream.avail_out == 0);
    }
    const std::uint64_t total = stream.total_out;
    deflateEnd(&stream);
    return total;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: vek-shapes LEVEL STRONG EVERY PIECE_KIB THREADS FILE\n");
        return 2;
    }
    vek::return_freed_memory_at_once(); // as pkzip does
    vek::DeflatePlan plan;
    plan.levels = {std::atoi(argv[1]), std::atoi(argv[2]),
                   static_cast<unsigned>(std::max(std::atoi(argv[3]), 1))};
    const std::size_t piece = std::strtoul(argv[4], nullptr, 10) << 10;
    plan.threads = static_cast<unsigned>(std::max(std::atoi(argv[5]), 1));
    FileContent file(argv[6]);
    if (!file.good() || piece == 0) {
        std::fprintf(stderr, "vek-shapes: cannot read %s, or no piece length\n", argv[6]);
        return 1;
    }
    const long before = resident_kib();
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t size = 0;
    {
        vek::DeflateQueue queue({&file}, plan, piece);
        while (std::optional<vek::DeflateQueue::Piece> next = queue.next())
            size += next->deflated.data.size();
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    const long peak = peak_kib();
    const std::uint64_t zlib = zlib_nine(argv[6]);
    std::printf("| %d/%d every %u | %zu KiB | %u | %.2f MiB | %.2f MiB | %.2f s | %.4f× |\n",
                plan.levels.level, plan.levels.strong, plan.levels.strong_every, piece >> 10,
                plan.threads, static_cast<double>(peak) / 1024, static_cast<double>(before) / 1024,
                wall.count(), static_cast<double>(size) / static_cast<double>(zlib));
    return 0;
}
