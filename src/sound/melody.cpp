// The melody notation: a text of notes and commands read left to right and
// queued as tone records.
#include "sound/sound_internal.h"

#include "runtime/runtime.h"

#include <array>

MelodySettings melody_settings;

namespace {

// Told each melody's text before it is played, or nullptr.
MelodyListener melody_listener = nullptr;

constexpr int top_octave = 6;
constexpr int notes_per_octave = 12;
constexpr int highest_note_number = 84;
constexpr int longest_length = 64;
constexpr int lowest_tempo = 32;
constexpr int largest_number = 255;
constexpr unsigned whole_note_units = 96000; // u = 96000 / (tempo * length)
constexpr unsigned longest_units = 65535;

// The twelve notes of the top octave in hertz, C to B.
constexpr std::array<int, notes_per_octave> top_octave_pitches = {
    4186, 4435, 4699, 4978, 5274, 5588, 5920, 6272, 6645, 7040, 7459, 7902};

// Where each letter A to G falls in the octave counted from C.
constexpr std::array<int, 7> letter_notes = {9, 11, 0, 2, 4, 5, 7};

// The note's frequency in an octave below the top: the top octave's value
// shifted down, with the last bit shifted out added back, so halves go up.
constexpr int pitch_of(int octave, int note)
{
    int pitch = top_octave_pitches[size_t(note)];
    int shift = top_octave - octave;
    if (shift == 0) return pitch;
    return (pitch >> shift) + ((pitch >> (shift - 1)) & 1);
}

constexpr int note_c = 0, note_d = 2, note_e = 4, note_f = 5, note_a = 9;

constexpr bool pitches_rise()
{
    for (size_t note = 1; note < top_octave_pitches.size(); ++note)
        if (top_octave_pitches[note] <= top_octave_pitches[note - 1]) return false;
    return top_octave_pitches[0] * 2 > top_octave_pitches.back();
}

static_assert(pitches_rise());
static_assert(letter_notes['C' - 'A'] == note_c && letter_notes['D' - 'A'] == note_d &&
              letter_notes['E' - 'A'] == note_e && letter_notes['F' - 'A'] == note_f &&
              letter_notes['A' - 'A'] == note_a);
// The start-up melody's octave 2, and octave 4, as the PC plays them.
static_assert(pitch_of(2, note_c) == 262 && pitch_of(2, note_d) == 294 &&
              pitch_of(2, note_e) == 330 && pitch_of(2, note_f) == 349 &&
              pitch_of(2, note_a) == 440);
static_assert(pitch_of(4, note_c) == 1047 && pitch_of(4, note_a) == 1760);
// The lowest note still lies above the lowest frequency the queue takes.
static_assert(pitch_of(0, note_c) >= lowest_tone_frequency);

constexpr int end_of_text = -1;

[[noreturn]] void illegal()
{
    raise_run_time_error(error_illegal_function_call);
}

struct MelodyReader {
    std::string_view text;
    size_t position = 0;
};

bool is_letter(int c)
{
    return c >= 'A' && c <= 'Z';
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// The next character, upper case, with spaces and tabs skipped; not taken.
int peek(MelodyReader& reader)
{
    while (reader.position < reader.text.size() &&
           (reader.text[reader.position] == ' ' || reader.text[reader.position] == '\t'))
        ++reader.position;
    if (reader.position == reader.text.size()) return end_of_text;
    unsigned char c = static_cast<unsigned char>(reader.text[reader.position]);
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

int take(MelodyReader& reader)
{
    int c = peek(reader);
    if (c != end_of_text) ++reader.position;
    return c;
}

void skip_semicolon(MelodyReader& reader)
{
    if (peek(reader) == ';') take(reader);
}

// Digits as a number; anything above 255 is refused, as no command takes it.
int read_digits(MelodyReader& reader)
{
    int value = 0;
    while (is_digit(peek(reader))) {
        value = value * 10 + (take(reader) - '0');
        if (value > largest_number) illegal();
    }
    skip_semicolon(reader);
    return value;
}

// The number a command must have: none (end or a letter) is an error; a
// sign or '=' in front of it is not supported; any other character makes it 0.
int read_command_number(MelodyReader& reader)
{
    int c = peek(reader);
    if (c == end_of_text || is_letter(c) || c == '+' || c == '-' || c == '=') illegal();
    return read_digits(reader);
}

int read_dots(MelodyReader& reader)
{
    int dots = 0;
    while (peek(reader) == '.') {
        take(reader);
        ++dots;
    }
    return dots;
}

// Duration units of a note or rest of the given length at the current tempo.
unsigned length_units(int length, int dots)
{
    unsigned units = whole_note_units / (unsigned(melody_settings.tempo) * unsigned(length));
    unsigned added = units;
    for (int dot = 0; dot < dots; ++dot) {
        added /= 2;
        units += added;
        if (units > longest_units) illegal();
    }
    return units;
}

// What one command queues: up to two records, the sounding part and its gap
// (or one counted rest).
struct QueuedParts {
    int count = 0;
    struct Part {
        int counts_as_note;
        unsigned units;
        int frequency;
    } parts[2];
};

void add_note(QueuedParts& parts, unsigned units, int frequency)
{
    unsigned sounding = units;
    unsigned gap = 0;
    switch (melody_settings.articulation) {
    case MelodySettings::Articulation::legato:
        break;
    case MelodySettings::Articulation::normal:
        sounding = units * 7 / 8;
        gap = units / 8;
        break;
    case MelodySettings::Articulation::staccato:
        sounding = units * 3 / 4;
        gap = units / 4;
        break;
    }
    if (sounding == 0) sounding = 1;
    parts.parts[parts.count++] = {1, sounding, frequency};
    if (gap > 0) parts.parts[parts.count++] = {0, gap, 0};
}

void add_rest(QueuedParts& parts, unsigned units)
{
    parts.parts[parts.count++] = {1, units, 0};
}

// A note letter with its accidental, length and dots.
void read_note(MelodyReader& reader, int letter, QueuedParts& parts)
{
    int note = letter_notes[size_t(letter - 'A')];
    int c = peek(reader);
    if (c == '#' || c == '+' || c == '-') {
        take(reader);
        bool sharp = c != '-';
        // B sharp, C flat, E sharp and F flat have no note of their own here.
        if ((sharp && (letter == 'B' || letter == 'E')) ||
            (!sharp && (letter == 'C' || letter == 'F')))
            illegal();
        note += sharp ? 1 : -1;
    }
    int length = melody_settings.default_length;
    c = peek(reader);
    if (is_digit(c)) {
        int given = read_digits(reader);
        if (given > longest_length) illegal();
        if (given != 0) length = given;
    } else if (c == ';') {
        take(reader);
    }
    int dots = read_dots(reader);
    add_note(parts, length_units(length, dots), note_frequency(melody_settings.octave, note));
}

// N0 to N84: a note by its number, N0 a rest; the octave is not changed.
void read_numbered_note(MelodyReader& reader, QueuedParts& parts)
{
    int number = read_command_number(reader);
    if (number > highest_note_number) illegal();
    int dots = read_dots(reader);
    unsigned units = length_units(melody_settings.default_length, dots);
    if (number == 0) {
        add_rest(parts, units);
        return;
    }
    add_note(parts, units,
             note_frequency((number - 1) / notes_per_octave, (number - 1) % notes_per_octave));
}

void read_pause(MelodyReader& reader, QueuedParts& parts)
{
    int length = read_command_number(reader);
    if (length > longest_length) illegal();
    int dots = read_dots(reader);
    if (length == 0) return;
    add_rest(parts, length_units(length, dots));
}

void read_mode(MelodyReader& reader)
{
    switch (take(reader)) {
    case 'F':
        playback_mode = PlaybackMode::foreground;
        break;
    case 'B':
        playback_mode = PlaybackMode::background;
        break;
    case 'N':
        melody_settings.articulation = MelodySettings::Articulation::normal;
        break;
    case 'L':
        melody_settings.articulation = MelodySettings::Articulation::legato;
        break;
    case 'S':
        melody_settings.articulation = MelodySettings::Articulation::staccato;
        break;
    default:
        illegal();
    }
}

// Reads and carries out one command, leaving what it queues in parts.
void read_command(MelodyReader& reader, QueuedParts& parts)
{
    int c = take(reader);
    if (c >= 'A' && c <= 'G') {
        read_note(reader, c, parts);
        return;
    }
    switch (c) {
    case 'N':
        read_numbered_note(reader, parts);
        break;
    case 'P':
        read_pause(reader, parts);
        break;
    case 'O': {
        int octave = read_command_number(reader);
        if (octave > top_octave) illegal();
        melody_settings.octave = uint8_t(octave);
        break;
    }
    case '<':
        if (melody_settings.octave > 0) --melody_settings.octave;
        break;
    case '>':
        if (melody_settings.octave < top_octave) ++melody_settings.octave;
        break;
    case 'L': {
        int length = read_command_number(reader);
        if (length < 1 || length > longest_length) illegal();
        melody_settings.default_length = uint8_t(length);
        break;
    }
    case 'T': {
        int tempo = read_command_number(reader);
        if (tempo < lowest_tempo) illegal();
        melody_settings.tempo = uint8_t(tempo);
        break;
    }
    case 'M':
        read_mode(reader);
        break;
    default:
        illegal();
    }
}

// Queues a command's records; while the queue is full the player is started
// and the command waits for room, going on from the part not yet queued.
void queue_parts(const QueuedParts& parts, bool& queued_any)
{
    for (int index = 0; index < parts.count; ++index) {
        const QueuedParts::Part& part = parts.parts[index];
        for (;;) {
            QueueAnswer answer = queue_tone(part.counts_as_note, part.units, part.frequency);
            if (answer == QueueAnswer::accepted) break;
            if (answer == QueueAnswer::bad_frequency) illegal();
            start_player();
            break_check();
            wait_for_queue_room();
        }
        queued_any = true;
    }
}

} // namespace

int note_frequency(int octave, int note)
{
    return pitch_of(octave, note);
}

void listen_to_melodies(MelodyListener listener)
{
    melody_listener = listener;
}

void play_melody(std::string_view text)
{
    // A listener may have the melody played elsewhere too (a BBS caller's
    // client); the tones below still keep their time, so the waits for the
    // player last as long.
    if (melody_listener != nullptr) melody_listener(text);
    MelodyReader reader{text};
    bool queued_any = false;
    while (peek(reader) != end_of_text) {
        QueuedParts parts;
        read_command(reader, parts);
        queue_parts(parts, queued_any);
    }
    if (queued_any) start_player();
    if (playback_mode == PlaybackMode::foreground) wait_for_player_nearly_idle();
}
