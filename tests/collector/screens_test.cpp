// The collector's screens as the console receives them, and the clock texts
// they show.
#include "date_stamp.h"
#include "recording_tone.h"
#include "redirected_console.h"
#include "screens.h"
#include "test_support.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

using namespace vek;
using namespace std::chrono;
using vek::test::RecordingTone;
using vek::test::RedirectedConsole;
using vek::test::ToneEvent;
using vek::test::two_ticks;

namespace {

// The screens read local time; these tests pin it to UTC.
class Screens : public ::testing::Test {
  protected:
    // The zone is pinned before the console is built, and the old value is kept so that TearDown
    // can put it back for tests that run later in the same process.
    void SetUp() override {
        // getenv gives null when TZ is not set, which leaves saved_zone_ empty; an empty TZ is
        // saved as an empty string, so the two cases stay apart. The text is copied because the
        // setenv below may make the returned pointer stale.
        if (const char* zone = std::getenv("TZ"))
            saved_zone_ = zone;
        setenv("TZ", "UTC0", 1);
        // The C library takes up a changed TZ for certain only after tzset.
        tzset();
        redirected_.emplace(&tones_);
    }
    // The console ends first, while tones_ is still there to record the stop of a tone that still
    // sounds. Only then does the zone change back.
    void TearDown() override {
        redirected_.reset();
        if (saved_zone_)
            setenv("TZ", saved_zone_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    Console& console() { return redirected_->console(); }

    // Everything written so far; the console is done with after this.
    std::string output() { return redirected_->output(); }

    // The console holds a pointer to this recorder, so it is declared before redirected_: members
    // are destroyed in reverse order, and the recorder outlives the console.
    RecordingTone tones_;

  private:
    std::optional<RedirectedConsole> redirected_;
    std::optional<std::string> saved_zone_;
};

// sys_days counts in UTC, so the result matches the local time on the screens only under the zone
// that SetUp sets.
system_clock::time_point at(year_month_day day, hours h, minutes m, seconds s,
                            milliseconds fraction = milliseconds(0)) {
    return sys_days(day) + h + m + s + fraction;
}

// Every text gets its own CR LF, so an empty text stands for an empty line on the screen.
std::string lines(std::initializer_list<const char*> texts) {
    std::string text;
    for (const char* line : texts)
        text += std::string(line) + "\r\n";
    return text;
}

} // namespace

// From half a second on the time rounds up, and the carry runs through minutes and hours:
// 10:59:59.990 shows as 11:00:00.
TEST_F(Screens, TimeOfDayRoundsTheHundredths) {
    const year_month_day day = 1996y / January / 5;
    struct Case {
        system_clock::time_point when;
        const char* shown;
    } cases[] = {
        {at(day, 10h, 0min, 0s), "10:00:00"},
        {at(day, 10h, 0min, 0s, 499ms), "10:00:00"}, // 49 hundredths
        {at(day, 10h, 0min, 0s, 500ms), "10:00:01"},
        {at(day, 10h, 0min, 59s, 500ms), "10:01:00"},
        {at(day, 10h, 59min, 59s, 990ms), "11:00:00"},
        {at(day, 9h, 5min, 7s, 120ms), "09:05:07"},
        {at(day, 23h, 59min, 59s, 490ms), "23:59:59"},
        {at(day, 23h, 59min, 59s, 500ms), "00:00:00"}, // the carry reaches midnight
    };
    for (const Case& c : cases)
        EXPECT_EQ(time_text(c.when), c.shown) << c.shown;
}

// Unlike the time, the date does not round: 23:59:59.999 on December 31 still gives 12-31-2000.
// The stamp holds two-digit texts, so the year 2000 becomes "00".
TEST_F(Screens, DateAndStampComeFromTheLocalDate) {
    struct Case {
        system_clock::time_point when;
        const char* date;
        const char *day, *month, *year;
    } cases[] = {
        {at(1996y / January / 5, 10h, 0min, 0s), "01-05-1996", "05", "01", "96"},
        {at(2000y / December / 31, 23h, 59min, 59s, 999ms), "12-31-2000", "31", "12", "00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(date_text(c.when), c.date);
        DateStamp stamp = take_date_stamp(c.when);
        EXPECT_EQ(stamp.day, c.day) << c.date;
        EXPECT_EQ(stamp.month, c.month) << c.date;
        EXPECT_EQ(stamp.year, c.year) << c.date;
    }
}

TEST_F(Screens, OpeningScreenReadsTheClockAfreshAndPreviewsTheFileName) {
    // The run's stamp is of the 5th; by the time the screen reads the clock
    // midnight has passed between the reading of the time and of the date.
    const DateStamp stamp{"05", "01", "96"};
    // The order matters: the first reading must serve the time and the second the date. Swapped,
    // the screen would show 00:00:01 and 01-05-1996.
    std::vector<system_clock::time_point> readings = {
        at(1996y / January / 5, 23h, 59min, 59s, 200ms),
        at(1996y / January / 6, 0h, 0min, 0s, 600ms),
    };
    size_t read_count = 0;
    // at() throws on a third reading, so a screen that reads the clock too often fails here
    // instead of running past the end.
    Clock clock = [&] { return readings.at(read_count++); };

    // The stamp feeds the "Today is" line and the file name, the clock only the line with time and
    // date. That is why the expected text names both the 5th and the 6th.
    show_opening_screen(console(), stamp, clock);

    EXPECT_EQ(read_count, 2u);
    EXPECT_EQ(console().colour(), 7) << "the colour stays 7 for the lines' messages";
    EXPECT_EQ(
        output(),
        lines({"", "Hello World!", "", "Ferrix Log History is Taking Control of your machine!",
               "WoW! We've Just Landed to the 1.0g2 Version!!!!!",
               "Well, let's take a look to the time: 23:59:59 and to the Date: 01-06-1996", "",
               "Today is 05, the month' number is 01 and the year' number is 96",
               "So the current log file would be:", "          05_01_96.LOx",
               "where the >X< is the line-number", "", "Now, stop talking and let's work :-)"}));
}

// Exactly four start events and no stop mean that the last tone was left sounding when the screen
// returned.
TEST_F(Screens, OpeningScreenSoundsFourRisingTonesAndLeavesTheLastSounding) {
    show_opening_screen(console(), DateStamp{"05", "01", "96"},
                        [] { return at(1996y / January / 5, 10h, 0min, 0s); });
    const int frequencies[] = {40, 80, 120, 160};
    ASSERT_EQ(tones_.events.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tones_.events[i].kind, ToneEvent::start);
        EXPECT_EQ(tones_.events[i].frequency, frequencies[i]);
        EXPECT_EQ(tones_.events[i].length, two_ticks);
        if (i > 0) {
            // Each tone lasts two ticks, so a smaller gap would mean that the next one cut it
            // short.
            EXPECT_GE(tones_.events[i].at - tones_.events[i - 1].at, two_ticks);
        }
    }
}

TEST_F(Screens, LineMessagesAndTheirTones) {
    struct Case {
        int line;
        const char* announcement;
        const char* done;
        int frequency;
    } cases[] = {
        {1, "Let's store FERRIX1.LOG", "FERRIX1.Log Changed, But Don't Ask Me How :-)", 40},
        {2, "Let's store FERRIX2.LOG", "FERRIX2.Log Changed, But Don't Ask Me How :-)", 80},
        {3, "Let's store FERRIX3.LOG", "FERRIX3.Log Changed, But Don't Ask Me How :-)", 120},
        {4, "Let's store FERRIX4.LOG", "FERRIX4.Log Changed, But Don't Ask Me How :-)", 160},
    };
    // Output can be read only once, at the end, so the expected text grows with each line and is
    // compared as a whole.
    std::string expected;
    for (const Case& c : cases) {
        announce_line(console(), c.line);
        EXPECT_EQ(tones_.events.size(), static_cast<size_t>(c.line - 1))
            << "the announcement sounds nothing";
        show_line_done(console(), c.line);
        ASSERT_EQ(tones_.events.size(), static_cast<size_t>(c.line));
        EXPECT_EQ(tones_.events.back().frequency, c.frequency);
        EXPECT_EQ(tones_.events.back().length, two_ticks);
        expected += std::string(c.announcement) + "\r\n" + c.done + "\r\n";
    }
    EXPECT_EQ(console().colour(), 7);
    EXPECT_EQ(output(), expected);
}

// The screen is compared byte for byte with the fixture file, line ends included.
TEST_F(Screens, HelpScreenSoundsNothingAndEndsInColour13) {
    show_help_screen(console());
    EXPECT_TRUE(tones_.events.empty());
    EXPECT_EQ(console().colour(), 13);
    EXPECT_EQ(output(), vek::test::read_file(VEK_FIXTURE_DIR "/help.txt"));
}

// The blank before each number stands in the place of a sign, and another blank follows the
// digits.
TEST_F(Screens, SizeIsOneNumberLine) {
    for (std::int64_t length : {0, 10, 0, 25})
        show_size(console(), length);
    EXPECT_EQ(output(), " 0 \r\n 10 \r\n 0 \r\n 25 \r\n");
}
