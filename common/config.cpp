#include "config.h"

#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"

#include <cerrno>
#include <optional>
#include <unistd.h>

namespace vek {
namespace {

constexpr char carriage_return = '\r';
constexpr char line_feed = '\n';
constexpr char end_of_file_mark = '\x1a';

// Reads text lines by the file's rules: a line runs to the next CR, an LF
// straight after that CR belongs to the line end, any other LF is text, NUL
// bytes are dropped and Ctrl-Z ends the file.
class LineReader {
  public:
    explicit LineReader(FileHandle file) : file_(std::move(file)) {}

    // The next line; throws "Input past end of file" when none is left.
    std::string read_line() {
        if (!peek())
            throw_dos_error(DosErrorCode::input_past_end);
        std::string line;
        while (std::optional<char> c = next()) {
            if (*c == carriage_return) {
                if (peek() == line_feed)
                    next();
                break;
            }
            if (*c != '\0')
                line += *c;
        }
        return line;
    }

    void close() { file_.close(); }

  private:
    std::optional<char> peek() {
        if (at_end_)
            return std::nullopt;
        if (position_ == length_) {
            ssize_t got;
            do
                got = ::read(file_.get(), buffer_, sizeof buffer_);
            while (got < 0 && errno == EINTR);
            if (got < 0)
                throw_errno_error(errno);
            position_ = 0;
            length_ = static_cast<size_t>(got);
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

    FileHandle file_;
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

} // namespace

Configuration load_configuration() {
    Configuration configuration;
    std::optional<LineReader> reader;
    attempt([&] { reader.emplace(open_for_reading(configuration_read_name)); });
    if (!reader)
        return configuration;
    attempt([&] { configuration.home_dir = reader->read_line(); });
    attempt([&] { configuration.history_dir = reader->read_line(); });
    reader->close();
    return configuration;
}

void save_configuration(std::string_view config_dir, const Configuration& configuration) {
    std::string dos_name = std::string(config_dir) + std::string(configuration_write_name);
    // Control characters belong in no file name; a NUL would even cut the
    // name short and write another file than the one asked for.
    for (char c : dos_name) {
        if (static_cast<unsigned char>(c) < 0x20)
            throw_dos_error(DosErrorCode::bad_file_name);
    }
    std::optional<std::string> path = host_path(dos_name);
    if (!path)
        throw_dos_error(DosErrorCode::path_not_found);
    replace_file(*path, configuration.home_dir + "\r\n" + configuration.history_dir + "\r\n");
}

} // namespace vek
