// Tones on Windows through a recording Beep: wine's Beep returns at once, so
// what the speaker is asked to play is checked instead of heard.
#include "tone_win32.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace vek;

namespace {

struct Piece {
    DWORD frequency;
    DWORD milliseconds;
    bool operator==(const Piece&) const = default;
};
std::mutex pieces_mutex;
std::vector<Piece> pieces;

// Sounds as Beep does: for the whole piece before it returns.
BOOL recording_beep(DWORD frequency, DWORD milliseconds) {
    {
        std::lock_guard<std::mutex> lock(pieces_mutex);
        pieces.push_back({frequency, milliseconds});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return TRUE;
}

std::vector<Piece> played() {
    std::lock_guard<std::mutex> lock(pieces_mutex);
    return pieces;
}

} // namespace

TEST(BeepTone, PlaysTheWholeLengthInPiecesOfItsFrequency) {
    pieces.clear();
    {
        win32::BeepTone tone(recording_beep);
        tone.start(880, std::chrono::microseconds(120000));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const std::vector<Piece> expected = {{880, 50}, {880, 50}, {880, 20}};
    EXPECT_EQ(played(), expected);
}

TEST(BeepTone, StopCutsTheToneShortAndANewToneReplacesIt) {
    pieces.clear();
    win32::BeepTone tone(recording_beep);
    tone.start(440, std::chrono::microseconds(10000000)); // ten seconds
    tone.stop();
    std::vector<Piece> cut = played();
    // At most the piece under way when the stop came.
    ASSERT_LE(cut.size(), 1u);
    for (const Piece& piece : cut)
        EXPECT_EQ(piece, (Piece{440, 50}));
    pieces.clear();
    tone.start(1000, std::chrono::microseconds(30000));
    tone.start(37, std::chrono::microseconds(10000));
    tone.stop();
    for (const Piece& piece : played())
        EXPECT_TRUE(piece == (Piece{1000, 30}) || piece == (Piece{37, 10}));
}

TEST(BeepTone, RestsAndEmptyTonesPlayNothing) {
    pieces.clear();
    win32::BeepTone tone(recording_beep);
    tone.start(0, std::chrono::microseconds(100000));
    tone.start(440, std::chrono::microseconds(500)); // under a millisecond
    tone.stop();
    EXPECT_TRUE(played().empty());
}
