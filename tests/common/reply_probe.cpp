// Reads replies to the prompt "? " until the input ends or Ctrl+C breaks one
// off, and appends each reply and an LF to the file its argument names.
#include "console.h"
#include "dos_error.h"

#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    vek::SilentTone tones;
    vek::Console console(vek::standard_streams(), tones);
    console.use_keyboard();
    try {
        for (;;) {
            std::string reply = console.read_reply("? ");
            std::ofstream(argv[1], std::ios::app | std::ios::binary) << reply << '\n';
        }
    } catch (const vek::ReplyBroken&) {
        console.write_text("*Break*");
    } catch (const vek::DosError& error) {
        console.write_line(error.what());
    }
    return 0;
}
