// Makes mailer-like line logs for the benchmarks: time-stamped session lines
// with connect speeds, node addresses, file names, byte counts, CPS and the
// odd error, CR LF ends. The same seed always gives the same bytes.
//
//   vek-loggen log SEED LINE BYTES [SHAPE]    one log of exactly BYTES to stdout; SHAPE
//                                             is "mailer" (the default) or "tosser"
//   vek-loggen days SEED DIR DAYS MEAN_BYTES  DAYS days of history files
//                                             (dd_mm_yy.LO1..4) in DIR

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// SplitMix64: the whole state is one 64-bit number, so a seed alone fixes the sequence. Each draw
// moves the state on, so adding, dropping or moving a draw anywhere in a writer changes every line
// that comes after it.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        // The state only ever steps by an odd constant, so it passes through all 2^64 values
        // before it repeats. The shifts and multiplications below scramble a copy and never feed
        // back into it.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A number from 0 to n - 1.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Both ends are included: between(1, 7) is 1 + below(7), so 1 to 7. `high` must not lie below
    // `low`, and the full 64-bit range would wrap to below(0), a division by zero.
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        return low + below(high - low + 1);
    }

  private:
    std::uint64_t state_;
};

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    Random r(a * 0x100000001b3ULL ^ b);
    return r.next();
}

constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* modems[] = {
    "2400/ARQ",      "9600/ARQ/V32/LAPM",     "14400/ARQ/V32BIS/LAPM/V42BIS",
    "16800/ARQ/HST", "19200/ARQ/ZYX/V42BIS",  "28800/ARQ/V34/LAPM/V42BIS",
    "33600/ARQ/V34", "12000/ARQ/V32BIS/MNP5",
};
constexpr const char* stations[] = {
    "Night Owl BBS", "The Cellar",   "Blue Harbour", "Point Zero",   "Radio Shack Annex",
    "Old Mill",      "Frost Valley", "Lighthouse",   "Amber Coast",  "Deep Space Nine",
    "Moth House",    "Green Line",   "Hilltop",      "Nord Station", "Quiet Corner",
};
constexpr const char* sysops[] = {
    "Ivan Petrov", "Anna Berg", "Sergei Volkov", "Maria Lind",   "Pavel Orlov",
    "Olga Sand",   "Tom Weber", "Elena Moroz",   "Jan de Vries", "Nina Krause",
};
constexpr const char* file_stems[] = {"NODEDIFF", "NODELIST", "POINTSEG", "FILEBONE", "AREAS",
                                      "ECHOTOSS", "FIDONEWS", "TIC",      "UPDATE",   "SRIF"};
constexpr const char* file_kinds[] = {".ZIP", ".ARJ", ".RAR", ".PKT", ".TIC", ".LZH"};
constexpr const char* mail_days[] = {".MO", ".TU", ".WE", ".TH", ".FR", ".SA", ".SU"};
constexpr const char* errors[] = {
    "CRC error, resending block",
    "Carrier lost",
    "Timeout waiting for ACK",
    "Remote refused file, skipping",
    "Too many errors, session abort",
    "Handshake failure",
    "NO CARRIER",
    "BUSY",
    "NO DIAL TONE",
    "Password mismatch, session refused",
};

// N comes from the array itself, so a longer list needs no other change, but it does change what
// every seed produces. An empty list cannot be passed.
template <size_t N> const char* pick(Random& r, const char* const (&list)[N]) {
    return list[r.below(N)];
}

// Writes one line after another into a growing buffer.
class LogWriter {
  public:
    // The start falls in the first hour of the given day. `line` goes into the seed as well as
    // into the text, so the logs of different lines differ throughout.
    LogWriter(std::uint64_t seed, int line, int day_of_year)
        : random_(mix(seed, static_cast<std::uint64_t>(line))), line_(line),
          day_(day_of_year % 365), seconds_(static_cast<long>(random_.below(3600))) {}

    // Appends whole sessions until `text` holds at least `bytes`.
    void fill(std::string& text, size_t bytes) {
        // Each session appends at least one line, so the loop ends. The text usually runs past
        // `bytes`, and make_log cuts it.
        while (text.size() < bytes)
            session(text);
    }

  private:
    // seconds_ counts on from midnight of day_ and may run over many days: 90000 is 01:00:00 on
    // the day after. The year wraps after 365 days, and no year is printed.
    void stamp(std::string& text, char mark) {
        long day_seconds = seconds_ % 86400;
        int day = static_cast<int>((day_ + seconds_ / 86400) % 365);
        // Months are counted as 31 days each: day 40 gives month 1 and date 40 - 31 + 1 = 10, so
        // "10 Feb". The highest day, 364, gives month 11, the last entry of the table.
        int month = std::min(day / 31, 11);
        int date = day - month * 31 + 1;
        char buffer[40];
        int n = std::snprintf(buffer, sizeof buffer, "%c %02d %s %02ld:%02ld:%02ld ", mark, date,
                              months[month], day_seconds / 3600, day_seconds / 60 % 60,
                              day_seconds % 60);
        text.append(buffer, static_cast<size_t>(n));
    }

    // The arguments go straight to snprintf, so they must match the format exactly, and a
    // std::string has to be passed as c_str().
    template <typename... Args>
    void line(std::string& text, char mark, const char* format, Args... args) {
        stamp(text, mark);
        char buffer[200];
        int n = std::snprintf(buffer, sizeof buffer, format, args...);
        // snprintf returns the length the full text would have had, even when it cut it. The cap
        // at 199 keeps append from reading beyond the buffer, and the CR LF is added afterwards so
        // that a cut line still ends properly.
        text.append(buffer, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buffer) - 1)));
        text.append("\r\n");
    }

    void advance(long low, long high) {
        seconds_ += static_cast<long>(
            random_.between(static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high)));
    }

    // Three addresses in four have point 0, as in "2:5020/35.0"; the rest get a point from 1 to
    // 99.
    std::string node() {
        char buffer[32];
        int n = std::snprintf(
            buffer, sizeof buffer, "%d:%d/%d.%d", static_cast<int>(random_.between(1, 7)),
            static_cast<int>(random_.between(400, 5099)), static_cast<int>(random_.between(1, 999)),
            random_.below(4) == 0 ? static_cast<int>(random_.between(1, 99)) : 0);
        return std::string(buffer, static_cast<size_t>(n));
    }

    // One name in three is eight hex digits, a weekday extension and a digit, such as
    // "00A1B2C3.MO4". The others take at most five letters of a stem and three digits: NODEDIFF
    // with 7 gives "NODED007.ZIP", TIC gives "TIC007.ZIP". Neither form exceeds 12 characters, so
    // the buffer has room to spare.
    std::string file_name() {
        char buffer[24];
        int n;
        if (random_.below(3) == 0)
            n = std::snprintf(buffer, sizeof buffer, "%08llX%s%d",
                              static_cast<unsigned long long>(random_.next() & 0xffffffffULL),
                              pick(random_, mail_days), static_cast<int>(random_.below(10)));
        else
            n = std::snprintf(buffer, sizeof buffer, "%.5s%03d%s", pick(random_, file_stems),
                              static_cast<int>(random_.below(1000)), pick(random_, file_kinds));
        return std::string(buffer, static_cast<size_t>(n));
    }

    // Writes one call from start to finish and moves the clock between its lines, so time stamps
    // never go backwards within a session. The idle gap comes first, 20 seconds to half an hour.
    void session(std::string& text) {
        advance(20, 1800);
        std::string remote = node();
        bool outgoing = random_.below(2) == 0;
        line(text, '+', "FERRIX begin, line %d, %s", line_, outgoing ? "calling out" : "answering");
        if (outgoing)
            line(text, ' ', "Dialing %s (+%d-%03d-%03d-%04d)", remote.c_str(),
                 static_cast<int>(random_.between(1, 49)), static_cast<int>(random_.below(1000)),
                 static_cast<int>(random_.below(1000)), static_cast<int>(random_.below(10000)));
        advance(5, 40);
        // One call in twelve fails before the connect line. It ends here with its error, without
        // files and without an end-of-session line.
        if (random_.below(12) == 0) {
            line(text, '!', "%s", pick(random_, errors));
            return;
        }
        line(text, '=', "CONNECT %s", pick(random_, modems));
        advance(1, 6);
        line(text, '+', "Remote %s, \"%s\", %s", remote.c_str(), pick(random_, stations),
             pick(random_, sysops));
        long total = 0;
        // Taken after the connect and the remote's greeting, so the duration in the last line
        // leaves out dialing.
        long started = seconds_;
        // 0 to 6 files; a session without files still gets its closing line, with 0 bytes.
        int files = static_cast<int>(random_.below(7));
        for (int f = 0; f < files; ++f) {
            bool sending = random_.below(2) == 0;
            std::string name = file_name();
            long bytes = static_cast<long>(random_.between(300, 900000));
            long cps = static_cast<long>(random_.between(180, 3600));
            line(text, ' ', "%s %s (%ld bytes)", sending ? "Sending" : "Receiving", name.c_str(),
                 bytes);
            // An error here only costs time: the file still goes through and counts in the total.
            if (random_.below(15) == 0) {
                advance(1, 30);
                line(text, '!', "%s", pick(random_, errors));
            }
            // The clock moves by what the size and speed imply, so the figures agree with the
            // stamps: 90000 bytes at 1800 CPS take 50 seconds, plus 1 or 2.
            advance(1 + bytes / cps, 2 + bytes / cps);
            line(text, '*', "%s %s, %ld bytes, %ld CPS", sending ? "Sent" : "Received",
                 name.c_str(), bytes, cps);
            total += bytes;
        }
        advance(1, 5);
        line(text, '+', "End of session with %s, %ld s, %ld bytes", remote.c_str(),
             seconds_ - started, total);
    }

    // Must stay declared before seconds_: members are initialised in this order, and the
    // constructor draws seconds_ from it.
    Random random_;
    int line_;
    int day_;
    long seconds_;
};

constexpr const char* areas[] = {
    "FIDO.SU.GENERAL", "RU.ANEKDOT",    "SU.FLAME",     "RU.MODEM",    "SU.HARDW.PC",
    "RU.LINUX",        "SU.OS2",        "RU.SYSOP",     "N5020.LOCAL", "RU.FTN.DEVELOP",
    "SU.BBS",          "RU.COMPRESS",   "SU.POL",       "RU.BOOKS",    "SU.MUSIC",
    "RU.GAMES",        "NET.2.ADMIN",   "R50.SYSOP",    "RU.HUMOR",    "SU.KNIGHTS",
    "RU.NETMAIL",      "SU.CHAINIK",    "RU.UNIX.BSD",  "SU.WINDOWS",  "RU.VIRUS",
    "BADMAIL",         "DUPES",         "RU.SCI.MATH",  "SU.CHESS",    "RU.PHOTO",
};
constexpr const char* tossers[] = {"Toss", "Scan", "Pack", "Route"};

// A mail tosser's log, another program the nights keep beside the mailer's:
// short lines of areas, counts, packet names and message ids, hex and all.
class TosserWriter {
  public:
    TosserWriter(std::uint64_t seed, int line, int day_of_year)
        : random_(mix(seed, static_cast<std::uint64_t>(line) + 100)), line_(line),
          day_(day_of_year % 365), seconds_(static_cast<long>(random_.below(600))) {}

    void fill(std::string& text, size_t bytes) {
        while (text.size() < bytes)
            run(text);
    }

  private:
    // Counts days as LogWriter does, with 31 to a month, but prints the month as a number: day 40
    // gives "10.02".
    void stamp(std::string& text) {
        long day_seconds = seconds_ % 86400;
        int day = static_cast<int>((day_ + seconds_ / 86400) % 365);
        int month = std::min(day / 31, 11);
        char buffer[40];
        int n = std::snprintf(buffer, sizeof buffer, "%02d.%02d %02ld:%02ld:%02ld ",
                              day - month * 31 + 1, month + 1, day_seconds / 3600,
                              day_seconds / 60 % 60, day_seconds % 60);
        text.append(buffer, static_cast<size_t>(n));
    }

    template <typename... Args> void line(std::string& text, const char* format, Args... args) {
        stamp(text);
        char buffer[200];
        int n = std::snprintf(buffer, sizeof buffer, format, args...);
        text.append(buffer, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buffer) - 1)));
        text.append("\r\n");
    }

    // Writes one pass: a start line, 1 to 5 packets with 1 to 12 messages each, and a closing line
    // with the counts. The clock stands still inside a packet, so its lines share one time, and
    // moves 0 to 3 seconds after it.
    void run(std::string& text) {
        seconds_ += static_cast<long>(random_.between(60, 1200));
        const char* what = pick(random_, tossers);
        line(text, "%s started, line %d", what, line_);
        int packets = static_cast<int>(random_.between(1, 5));
        int messages = 0;
        for (int p = 0; p < packets; ++p) {
            unsigned long long packet = random_.next() & 0xffffffffULL;
            line(text, "Packet %08llX.PKT from %d:%d/%d, %d bytes", packet,
                 static_cast<int>(random_.between(1, 7)),
                 static_cast<int>(random_.between(400, 5099)),
                 static_cast<int>(random_.between(1, 999)),
                 static_cast<int>(random_.between(200, 60000)));
            int count = static_cast<int>(random_.between(1, 12));
            for (int m = 0; m < count; ++m) {
                const char* area = pick(random_, areas);
                unsigned long long id = random_.next() & 0xffffffffULL;
                // About one message in twenty is logged as a dupe, without a size; it still counts
                // in `messages`.
                if (random_.below(20) == 0)
                    line(text, "  Dupe in %s, MSGID %d:%d/%d %08llx", area,
                         static_cast<int>(random_.between(1, 7)),
                         static_cast<int>(random_.between(400, 5099)),
                         static_cast<int>(random_.between(1, 999)), id);
                else
                    line(text, "  %-16s MSGID %08llx, %d bytes", area, id,
                         static_cast<int>(random_.between(300, 9000)));
                ++messages;
            }
            seconds_ += static_cast<long>(random_.between(0, 3));
        }
        line(text, "%s done: %d packets, %d messages, %ld s", what, packets, messages,
             static_cast<long>(random_.between(1, 9)));
    }

    // As in LogWriter, declared first because seconds_ is drawn from it during construction.
    Random random_;
    int line_;
    int day_;
    long seconds_;
};

// Text of exactly `bytes`: whole lines, the last one cut and ended with CR LF.
std::string make_log(std::uint64_t seed, int line, int day_of_year, size_t bytes,
                     bool tosser = false) {
    std::string text;
    // The spare 4096 bytes are for the last session or run, which goes past `bytes`; a longer one
    // merely makes the string grow.
    text.reserve(bytes + 4096);
    if (tosser)
        TosserWriter(seed, line, day_of_year).fill(text, bytes);
    else
        LogWriter(seed, line, day_of_year).fill(text, bytes);
    // fill has reached at least `bytes`, so this only cuts and never pads with zeros.
    text.resize(bytes);
    // Below two bytes there is no room for CR LF: 0 gives an empty text, 1 a single character of
    // the first stamp.
    if (bytes >= 2) {
        text[bytes - 2] = '\r';
        text[bytes - 1] = '\n';
    }
    return text;
}

// One write may take only part of the data, so what it took is dropped from the front and the rest
// is tried again. An interrupted call is repeated; a return of 0 counts as failure, since retrying
// it could loop for ever.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

int write_log(std::uint64_t seed, int line, unsigned long long bytes, bool tosser) {
    // Made in pieces so that a gigabyte never sits in memory.
    constexpr unsigned long long piece = 64ULL << 20;
    // 150 MiB become pieces of 64, 64 and 22 MiB. Each has its own seed and starts on the next day
    // of the year, and each ends in CR LF, so the joins fall between lines. Changing the piece
    // size changes the bytes of every log longer than the smaller of the two sizes.
    for (unsigned long long done = 0, part = 0; done < bytes; done += piece, ++part) {
        size_t size = static_cast<size_t>(std::min(piece, bytes - done));
        std::string text = make_log(mix(seed, part), line, static_cast<int>(part), size, tosser);
        if (!write_all(STDOUT_FILENO, text)) {
            std::perror("vek-loggen");
            return 1;
        }
    }
    return 0;
}

// One day's four history files, sizes spread around `mean`, dated that day.
bool write_day(std::uint64_t seed, const std::string& dir, int day, size_t mean) {
    std::time_t base = 946684800 + 86400L * 365; // 1 January 2001
    // 23:59 UTC. The same moment supplies the file's name and its modification time.
    std::time_t when = base + 86400L * day + 23 * 3600 + 59 * 60;
    std::tm parts;
    gmtime_r(&when, &parts);
    for (int line = 1; line <= 4; ++line) {
        // The seed depends only on the seed given, the day and the line, so a file comes out the
        // same whichever thread writes it and in whatever order.
        Random r(mix(mix(seed, static_cast<std::uint64_t>(day)), static_cast<std::uint64_t>(line)));
        // From half the mean to one and a half times it: a mean of 1000 gives 500 to 1500.
        size_t size = mean / 2 + static_cast<size_t>(r.below(mean + 1));
        std::string text = make_log(r.next(), line, parts.tm_yday, size);
        char name[32];
        std::snprintf(name, sizeof name, "/%02d_%02d_%02d.LO%d", parts.tm_mday, parts.tm_mon + 1,
                      parts.tm_year % 100, line);
        std::string path = dir + name;
        // An existing file of that name is overwritten. The directory itself is not created and
        // has to be there already.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !write_all(fd, text)) {
            // Reported before close, which could overwrite errno.
            std::perror(path.c_str());
            if (fd >= 0)
                close(fd);
            return false;
        }
        struct timespec times[2] = {{when, 0}, {when, 0}};
        // Has to follow the writing, which would set the modification time to now.
        futimens(fd, times);
        close(fd);
    }
    return true;
}

int write_days(std::uint64_t seed, const std::string& dir, int days, size_t mean) {
    // hardware_concurrency may return 0 when the number is unknown; the lower bound then still
    // leaves one worker.
    unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    // One char per worker, not vector<bool>, whose packed bits would make threads writing
    // neighbouring flags race.
    std::vector<char> ok(workers, 1);
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            // The days are dealt out in turn: of four workers, worker 1 takes days 1, 5, 9 and so
            // on. No two share a day, so no lock is needed. `w` is captured by value because the
            // loop goes on changing it.
            for (int day = static_cast<int>(w); day < days; day += static_cast<int>(workers))
                if (!write_day(seed, dir, day, mean)) {
                    // Only this worker stops; the others finish their days, so a failed run can
                    // still leave many files behind.
                    ok[w] = 0;
                    return;
                }
        });
    // The threads hold references to `ok` and the parameters, so all must be joined before the
    // function returns or reads the flags.
    for (std::thread& t : threads)
        t.join();
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; }) ? 0 : 1;
}

// Returns 2, which tells a wrong command line from a failed write, 1.
int usage() {
    std::fprintf(stderr, "usage: vek-loggen log SEED LINE BYTES [mailer|tosser]\n"
                         "       vek-loggen days SEED DIR DAYS MEAN_BYTES\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // True only for a known shape word. With `log` and any other sixth argument, both branches
    // below are passed over and the usage text appears.
    const bool shaped = argc == 6 && (std::strcmp(argv[5], "mailer") == 0 ||
                                      std::strcmp(argv[5], "tosser") == 0);
    if ((argc == 5 || shaped) && std::strcmp(argv[1], "log") == 0)
        return write_log(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]),
                         std::strtoull(argv[4], nullptr, 10),
                         shaped && std::strcmp(argv[5], "tosser") == 0);
    if (argc == 6 && std::strcmp(argv[1], "days") == 0)
        return write_days(std::strtoull(argv[2], nullptr, 10), argv[3], std::atoi(argv[4]),
                          static_cast<size_t>(std::strtoull(argv[5], nullptr, 10)));
    return usage();
}
