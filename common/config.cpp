#include "config.h"

#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"

#include <optional>

namespace vek {
namespace {

constexpr char carriage_return = '\r';
constexpr char line_feed = '\n';
constexpr char end_of_file_mark = '\x1a';

// Reads text lines by the file's rules: a line runs to the next CR, an LF
// straight after that CR belongs to the line end, any other LF is text and
// so is a CR straight after such an LF, NUL bytes are dropped and Ctrl-Z
// ends the file.
class LineReader {
  public:
    explicit LineReader(File file) : file_(std::move(file)) {}

    // The next line; throws "Input past end of file" when none is left.
    std::string read_line() {
        if (!peek())
            throw_dos_error(DosErrorCode::input_past_end);
        std::string line;
        char previous = '\0';
        while (std::optional<char> c = next()) {
            if (*c == carriage_return && previous != line_feed) {
                if (peek() == line_feed)
                    next();
                break;
            }
            if (*c != '\0')
                line += *c;
            previous = *c;
        }
        return line;
    }

    void close() { file_.close(); }

  private:
    std::optional<char> peek() {
        if (at_end_)
            return std::nullopt;
        if (position_ == length_) {
            std::size_t got = file_.read_some(buffer_, sizeof buffer_);
            position_ = 0;
            length_ = got;
            if (got == 0) {
                at_end_ = true;
                return std::nullopt;
            }
        }
        if (buffer_[position_] == end_of_file_mark) {
            at_end_ = true;
            return std::nullopt;
        }
        return buffer_[position_];
    }

    std::optional<char> next() {
        std::optional<char> c = peek();
        if (c)
            ++position_;
        return c;
    }

    File file_;
    char buffer_[4096];
    size_t position_ = 0;
    size_t length_ = 0;
    bool at_end_ = false;
};

// Runs one action of the load; its failure leaves what it would have set.
template <typename Action> void attempt(Action&& action) {
    try {
        action();
    } catch (const DosError&) {
    }
}

// The one file both programs take for the configuration, whatever case
// variants of its name a directory holds.
std::string configuration_entry(const Directory& directory, std::string_view name) {
    return entry_for_writing(directory, name);
}

} // namespace

Configuration load_configuration() {
    Configuration configuration;
    std::optional<LineReader> reader;
    attempt([&] {
        Directory current = Directory::open("");
        std::string name = configuration_entry(current, configuration_name);
        reader.emplace(open_for_reading(current, name));
    });
    if (!reader)
        return configuration;
    attempt([&] { configuration.home_dir = reader->read_line(); });
    attempt([&] { configuration.history_dir = reader->read_line(); });
    reader->close();
    return configuration;
}

void save_configuration(std::string_view config_dir, const Configuration& configuration) {
    std::string dos_name = std::string(config_dir) + std::string(configuration_name);
    // Control characters belong in no file name; a NUL would even cut the
    // name short and write another file than the one asked for.
    for (char c : dos_name) {
        if (static_cast<unsigned char>(c) < 0x20)
            throw_dos_error(DosErrorCode::bad_file_name);
    }
    Directory directory = open_directory_of(dos_name);
    std::string name = configuration_entry(directory, file_name_part(dos_name));
    directory.replace_whole(name,
                            configuration.home_dir + "\r\n" + configuration.history_dir + "\r\n",
                            NewFileAccess::shared);
}

} // namespace vek
