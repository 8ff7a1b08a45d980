// Archives as readers that nobody here wrote see them: Info-ZIP's unzip and
// Python's zipfile.
#pragma once

#include "test_support.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

namespace vek::test {

// A log of `lines` lines that no other call gives, like a mailer's.
inline std::string log_lines(const std::string& tag, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "+ 25 Mar 02:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 47) +
                " " + tag + " session " + std::to_string(i) + " CONNECT 28800/ARQ/V42BIS\r\n";
    return text;
}

struct ListedEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    int method = 0;
    std::string date_time; // "YYYY-MM-DD hh:mm:ss" as the entry's DOS stamp holds it
    bool operator==(const ListedEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ListedEntry& entry) {
    return out << entry.name << " " << entry.size << " " << std::hex << entry.crc << std::dec << " "
               << entry.method << " " << entry.date_time;
}

inline std::uint32_t crc_of(const std::string& content) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                            static_cast<uInt>(content.size())));
}

// A moment as an entry's DOS stamp holds it, in UTC: two-second steps.
inline std::string dos_stamp(std::time_t when) {
    when -= when % 2;
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// What Python's zipfile lists, in the order of the archive's index; empty
// when it cannot read the archive or any entry fails its CRC.
inline std::vector<ListedEntry> python_listing(const std::string& archive) {
    static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    if z.testzip() is not None:
        sys.exit(3)
    for i in z.infolist():
        print(i.filename, i.file_size, i.CRC, i.compress_type,
              '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time)
)";
    RunResult result = run("python3", {"-c", script, archive});
    std::vector<ListedEntry> entries;
    if (result.exit_status != 0)
        return entries;
    std::istringstream lines(result.out);
    ListedEntry entry;
    std::string date, time;
    while (lines >> entry.name >> entry.size >> entry.crc >> entry.method >> date >> time) {
        entry.date_time = date + " " + time;
        entries.push_back(entry);
    }
    return entries;
}

// unzip -t: every entry inflated and checked against its CRC.
inline bool unzip_tests_good(const std::string& archive) {
    return run("unzip", {"-tqq", archive}).exit_status == 0;
}

// One entry's content as unzip gives it.
inline std::string unzip_content(const std::string& archive, const std::string& name) {
    return run("unzip", {"-p", archive, name}).out;
}

// Where index record `n` of an archive's `bytes` begins, walked from the
// offset its end record gives; npos without an end record.
inline std::size_t index_record_at(const std::string& bytes, int n) {
    const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos)
        return end;
    auto get = [&](std::size_t at, int width) {
        std::size_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
        return value;
    };
    std::size_t record = get(end + 16, 4);
    for (int i = 0; i < n; ++i)
        record += 46 + get(record + 28, 2) + get(record + 30, 2) + get(record + 32, 2);
    return record;
}

} // namespace vek::test
