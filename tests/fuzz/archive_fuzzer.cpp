// pkzip over an existing logs.zip of any bytes: it either packs the history
// file into it, and the archive then reads back whole with the file's bytes
// at the end of its entry, or it refuses with a message and leaves the
// archive byte for byte and the history file as they were. It never leaves a
// file of its own behind.
#include "archiver.h"
#include "fuzz_support.h"
#include "zip_reader.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vek::fuzz::broken;

const std::string history_text = "+ 25 Mar 02:14:07 CONNECT 28800\r\n+ 25 Mar 02:19:44 HANGUP\r\n";

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The names in the scratch folder, whatever they are: what a run leaves is
// known by listing, not by guessing its names.
std::set<std::string> names_here() {
    std::set<std::string> names;
    if (DIR* dir = opendir(".")) {
        while (const dirent* entry = readdir(dir))
            if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
                names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs pkzip with its standard error in a file, so that a refusal's message
// can be seen; the fuzzer's own reports still go to the real one.
int run_pkzip(const std::vector<std::string>& arguments) {
    static const bool quiet = [] {
        // pkzip tells what it does on standard output: not wanted here.
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    if (!quiet)
        std::abort();
    std::fflush(stderr);
    int saved = dup(2);
    int fd = open("messages", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved < 0 || fd < 0 || dup2(fd, 2) < 0)
        std::abort();
    close(fd);
    int status = vek::run_archiver(arguments);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return status;
}

// What the archive holds for the history file, read with pkzip's own reader.
std::string entry_content(const std::string& name) {
    vek::ZipReader reader("logs.zip", "logs.zip");
    for (size_t i = 0; i < reader.entries().size(); ++i) {
        if (reader.entries()[i].name != name)
            continue;
        std::string text;
        std::vector<std::uint8_t> buffer(1 << 16);
        reader.open_entry(i, false);
        while (size_t got = reader.read(buffer))
            text.append(reinterpret_cast<const char*>(buffer.data()), got);
        reader.close_entry();
        return text;
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = vek::fuzz::as_text(data, size);
    vek::fuzz::enter_scratch_dir();
    for (const std::string& name : names_here())
        unlink(name.c_str());
    vek::fuzz::put_file("logs.zip", input);
    vek::fuzz::put_file("25_03_95.LO1", history_text);

    int status = run_pkzip({"-ex", "-m", "logs.zip", "*.LO?"});

    std::set<std::string> left = names_here();
    for (const char* ours : {"logs.zip", "messages", "25_03_95.LO1"})
        left.erase(ours);
    if (!left.empty())
        broken("nothing is left behind but the archive and the file", input);
    if (status == 0) {
        if (exists("25_03_95.LO1"))
            broken("a packed file is deleted", input);
        std::string entry;
        try {
            entry = entry_content("25_03_95.LO1");
        } catch (const std::exception&) {
            broken("the archive written reads back", input);
        }
        if (!entry.ends_with(history_text))
            broken("the entry ends with the file's bytes", input);
    } else {
        if (contents("logs.zip") != input)
            broken("a refused archive is left byte for byte", input);
        if (contents("25_03_95.LO1") != history_text)
            broken("a refused run keeps the file", input);
        if (contents("messages").empty())
            broken("a refusal says why", input);
    }
    return 0;
}
