// The melody notation: texts in, queued records or "Illegal function call" out.
#include "sound_test_support.h"

#include <optional>
#include <string>

namespace {

using MelodyTest = VirtualClockTest;

uint16_t divisor_of(int frequency)
{
    return uint16_t(1193180 / frequency);
}

unsigned ticks_of(unsigned units)
{
    return units + units / 2;
}

ToneRecord sounding(unsigned units, int frequency)
{
    return {1, uint16_t(ticks_of(units)), divisor_of(frequency)};
}

ToneRecord gap(unsigned units)
{
    return {0, uint16_t(ticks_of(units)), silence_divisor};
}

ToneRecord rest(unsigned units)
{
    return {1, uint16_t(ticks_of(units)), silence_divisor};
}

// Whether a text stopped with an error, and what it left queued.
struct Outcome {
    bool illegal = false;
    std::vector<ToneRecord> records;
};

Outcome read_melody(const std::string& text)
{
    Outcome outcome;
    try {
        play_melody(text);
    } catch (const Stop& error) {
        EXPECT_EQ(error.error, error_illegal_function_call);
        outcome.illegal = true;
    }
    outcome.records = waiting_records();
    return outcome;
}

const std::vector<ToneRecord> start_up_records = {
    sounding(105, 330), gap(15), sounding(105, 330), gap(15), sounding(105, 349), gap(15),
    sounding(70, 330),  gap(10), sounding(140, 330), gap(20), sounding(105, 294), gap(15),
};

TEST_F(MelodyTest, StartUpMelodyQueuesTheTwelveRecordsOfTheTable)
{
    Outcome outcome = read_melody("MBT200O2L04EEFL6EL3EL4D");
    EXPECT_FALSE(outcome.illegal);
    EXPECT_EQ(outcome.records, start_up_records);
    EXPECT_EQ(outcome.records[0].divisor, 3615);
    EXPECT_EQ(outcome.records[4].divisor, 3418);
    EXPECT_EQ(outcome.records[10].divisor, 4058);
    EXPECT_EQ(virtual_ticks, 0u);
    EXPECT_TRUE(player_running());
    EXPECT_EQ(playback_mode, PlaybackMode::background);
    EXPECT_EQ(melody_settings.tempo, 200);
    EXPECT_EQ(melody_settings.octave, 2);
    EXPECT_EQ(melody_settings.default_length, 4);
}

TEST_F(MelodyTest, StartUpMelodyReadsTheSameInLowerCaseAndWithSpaces)
{
    for (const char* text : {"mbt200o2l04eefl6el3el4d", "MB T200 O2 L04 E E F L6 E L3 E L4 D",
                             "M B\tT 200 O 2 L 04 E\tE F L 6 E L 3 E L 4 D "}) {
        reset_sound_service();
        Outcome outcome = read_melody(text);
        EXPECT_FALSE(outcome.illegal) << text;
        EXPECT_EQ(outcome.records, start_up_records) << text;
    }
}

// Each text is read from the program's starting settings (tempo 120,
// octave 4, length 4, normal articulation), in background mode.
TEST_F(MelodyTest, TextsAndWhatTheyQueue)
{
    struct Case {
        const char* text;
        std::optional<std::vector<ToneRecord>> records; // none: Illegal function call
    };
    // At tempo 120 a quarter note is 200 units: 175 sounding, 25 of gap.
    const std::vector<ToneRecord> quarter_c = {sounding(175, 1047), gap(25)};
    const std::vector<Case> cases = {
        {"C", quarter_c},
        {"L04C", quarter_c},
        {"C0", quarter_c},
        {"C4;", quarter_c},
        {"C;", quarter_c},
        {"T200C", std::vector{sounding(105, 1047), gap(15)}},
        {"T200C.", std::vector{sounding(157, 1047), gap(22)}},  // 180 units
        {"T200C..", std::vector{sounding(183, 1047), gap(26)}}, // 210 units
        {"T200C. .", std::vector{sounding(183, 1047), gap(26)}},
        {"C8", std::vector{sounding(87, 1047), gap(12)}},
        {"C64", std::vector{sounding(10, 1047), gap(1)}},
        {"T255C64", std::vector{sounding(4, 1047)}}, // u = 5: the gap of 0 is not queued
        {"C#", std::vector{sounding(175, 1109), gap(25)}},
        {"C+", std::vector{sounding(175, 1109), gap(25)}},
        {"D-", std::vector{sounding(175, 1109), gap(25)}},
        {"A-", std::vector{sounding(175, 1661), gap(25)}},
        {"G#", std::vector{sounding(175, 1661), gap(25)}},
        {"O0C", std::vector{sounding(175, 65), gap(25)}},
        {"O6B", std::vector{sounding(175, 7902), gap(25)}},
        {"O0<C", std::vector{sounding(175, 65), gap(25)}},
        {"O6>B", std::vector{sounding(175, 7902), gap(25)}},
        {"O3>C<<C", std::vector{sounding(175, 1047), gap(25), sounding(175, 262), gap(25)}},
        {"MLC", std::vector{sounding(200, 1047)}},
        {"MSC", std::vector{sounding(150, 1047), gap(50)}},
        {"MSMNC", quarter_c},
        {"N1", std::vector{sounding(175, 65), gap(25)}},
        {"N84", std::vector{sounding(175, 7902), gap(25)}},
        {"N49", quarter_c},
        {"N49.", std::vector{sounding(262, 1047), gap(37)}},
        {"N0", std::vector{rest(200)}},
        {"N0.", std::vector{rest(300)}},
        {"P4", std::vector{rest(200)}},
        {"P8.", std::vector{rest(150)}},
        {"P0", std::vector<ToneRecord>{}},
        {"P;", std::vector<ToneRecord>{}},
        {"T200;C", std::vector{sounding(105, 1047), gap(15)}},
        {"O;C", std::vector{sounding(175, 65), gap(25)}}, // the number counts as 0
        {"MF", std::vector<ToneRecord>{}},
        {"", std::vector<ToneRecord>{}},
        {"T31", std::nullopt},
        {"T32C", std::vector{sounding(656, 1047), gap(93)}}, // u = 750
        {"T", std::nullopt},
        {"TC", std::nullopt},
        {"T256", std::nullopt},
        {"T+200", std::nullopt},
        {"T;", std::nullopt}, // T0
        {"O7", std::nullopt},
        {"L0", std::nullopt},
        {"L65", std::nullopt},
        {"L", std::nullopt},
        {"N85", std::nullopt},
        {"P65", std::nullopt},
        {"C65", std::nullopt},
        {"C-", std::nullopt},
        {"F-", std::nullopt},
        {"B#", std::nullopt},
        {"E+", std::nullopt},
        {"MX", std::nullopt},
        {"M", std::nullopt},
        {"H", std::nullopt},
        {"C.;", std::nullopt},
        {"X=V;", std::nullopt},
        {"O4.", std::nullopt},
    };
    for (const Case& c : cases) {
        reset_sound_service();
        playback_mode = PlaybackMode::background;
        Outcome outcome = read_melody(c.text);
        if (!c.records) {
            EXPECT_TRUE(outcome.illegal) << '"' << c.text << '"';
            continue;
        }
        EXPECT_FALSE(outcome.illegal) << '"' << c.text << '"';
        EXPECT_EQ(outcome.records, *c.records) << '"' << c.text << '"';
        EXPECT_EQ(player_running(), !c.records->empty()) << '"' << c.text << '"';
    }
}

TEST_F(MelodyTest, RecordsBeforeAnErrorStayQueuedWithThePlayerStopped)
{
    playback_mode = PlaybackMode::background;
    Outcome outcome = read_melody("CDH");
    EXPECT_TRUE(outcome.illegal);
    EXPECT_EQ(outcome.records.size(), 4u);
    EXPECT_FALSE(player_running());
}

TEST_F(MelodyTest, SettingsStayForLaterTexts)
{
    read_melody("MBT200O2L8MS");
    Outcome outcome = read_melody("C");
    EXPECT_EQ(outcome.records, (std::vector{sounding(45, 262), gap(15)}));
    EXPECT_EQ(playback_mode, PlaybackMode::background);
    EXPECT_EQ(melody_settings.articulation, MelodySettings::Articulation::staccato);
}

TEST_F(MelodyTest, PitchTableHalvesGoUp)
{
    EXPECT_EQ(note_frequency(2, 0), 262);
    EXPECT_EQ(note_frequency(2, 4), 330);
    EXPECT_EQ(note_frequency(2, 5), 349);
    EXPECT_EQ(note_frequency(2, 9), 440);
    EXPECT_EQ(note_frequency(4, 0), 1047);
    EXPECT_EQ(note_frequency(4, 9), 1760);
    EXPECT_EQ(note_frequency(6, 11), 7902);
    EXPECT_EQ(note_frequency(0, 0), 65);
}

// A text longer than the queue starts the player when the queue fills and
// waits for room, going on from where it stood; a note whose sounding part
// went in before the queue filled queues only its gap.
TEST_F(MelodyTest, FullQueueStartsThePlayerAndReadsTheCommandAgain)
{
    playback_mode = PlaybackMode::background;
    std::string text = "T255L64";
    for (int note = 0; note < 25; ++note)
        text += "C";
    // 25 notes of one record each (u = 5: 4 units sounding, no gap), then 20
    // notes of two records each (u = 11: 9 sounding, 1 of gap). The queue
    // fills after the 13th of these' sounding part, so its gap is queued alone.
    text += "L32";
    for (int note = 0; note < 20; ++note)
        text += note % 2 ? "E" : "G";
    std::vector<ToneRecord> expected;
    for (int note = 0; note < 25; ++note)
        expected.push_back(sounding(4, 1047));
    for (int note = 0; note < 20; ++note) {
        expected.push_back(sounding(9, note % 2 ? 1319 : 1568));
        expected.push_back(gap(1));
    }

    std::vector<ToneRecord> taken;
    static std::vector<ToneRecord>* log = nullptr;
    log = &taken;
    sound_wait_hook = [] {
        uint32_t read = tone_queue.read_index.load();
        virtual_tick();
        uint32_t after = tone_queue.read_index.load();
        if (after != read) log->push_back(tone_queue.slots[(after - 1) % tone_ring_slots]);
    };
    play_melody(text);
    EXPECT_GT(virtual_ticks, 0u);
    EXPECT_EQ(records_waiting(), tone_queue_capacity);
    for (const TakenRecord& each : play_out())
        taken.push_back(each.record);
    EXPECT_EQ(taken, expected);
}

TEST_F(MelodyTest, ForegroundMelodyReturnsWhenThePlayerIsNearlyIdle)
{
    // Three quarter notes at tempo 120, 262 + 37 ticks each: the call
    // returns in the last tick of a note with one note left waiting, that
    // is in the last tick of the second note's sounding part. Gaps do not
    // count as notes.
    play_melody("MFCCC");
    EXPECT_EQ(playback_mode, PlaybackMode::foreground);
    EXPECT_EQ(virtual_ticks, uint64_t(262 + 37 + 262));
    EXPECT_EQ(tone_player.ticks_left.load(), 1);
    EXPECT_EQ(notes_waiting(), 1);
    EXPECT_EQ(records_waiting(), 3);
}

} // namespace
