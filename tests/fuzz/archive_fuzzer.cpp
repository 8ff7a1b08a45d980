// pkzip over an existing logs.zip of any bytes: it either packs the history
// file into it, and the archive then reads back whole with the file's bytes
// at the end of its entry; or it skips the file, whose entry it cannot
// extend or tell from another of its name, with a line that says so; or it
// refuses with a message. Skipped or refused, the archive is left byte for
// byte and the history file as it was. It never leaves a file of its own
// behind.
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

// Points stream `fd` at file `path` while it lives, and back after.
class StreamInFile {
  public:
    StreamInFile(int fd, const char* path) : fd_(fd), saved_(dup(fd)) {
        int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (saved_ < 0 || file < 0 || dup2(file, fd) < 0)
            std::abort();
        close(file);
    }
    ~StreamInFile() {
        dup2(saved_, fd_);
        close(saved_);
    }
    StreamInFile(const StreamInFile&) = delete;
    StreamInFile& operator=(const StreamInFile&) = delete;

  private:
    int fd_;
    int saved_;
};

// Runs pkzip with what it tells in "said" and its refusals in "messages";
// the fuzzer's own reports still go to the real standard error.
int run_pkzip(const std::vector<std::string>& arguments) {
    std::fflush(stdout);
    std::fflush(stderr);
    StreamInFile said(1, "said");
    StreamInFile messages(2, "messages");
    int status = vek::run_archiver(arguments);
    std::fflush(stdout);
    std::fflush(stderr);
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
        reader.open_entry(i);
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
    for (const char* ours : {"logs.zip", "said", "messages", "25_03_95.LO1"})
        left.erase(ours);
    // A night that added in place leaves what it proved of the archive.
    if (status == 0)
        left.erase(".logs.zip.checked");
    if (!left.empty())
        broken("nothing is left behind but the archive and the file", input);
    const std::string said = contents("said");
    bool skipped = said ==
                       "Skipped 25_03_95.LO1: its entry in logs.zip is encrypted or of a method "
                       "this program cannot read\n" ||
                   said == "Skipped 25_03_95.LO1: logs.zip holds its name more than once\n";
    if (status == 0 && !skipped) {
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
            broken("an archive refused or not needed is left byte for byte", input);
        if (contents("25_03_95.LO1") != history_text)
            broken("a refused or skipped file is kept", input);
        if (!skipped && contents("messages").empty())
            broken("a refusal says why", input);
    }
    return 0;
}
