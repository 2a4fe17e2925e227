// Sound: the tone queue and its player, timed tones and the melody notation.
#pragma once

#include <cstdint>
#include <string_view>

/* tone_queue.cpp */

constexpr uint32_t timer_clock_hz = 1193182;
constexpr uint32_t tone_tick_cycles = 2048;
constexpr uint32_t clock_tick_cycles = 65536;
constexpr int tone_queue_capacity = 38;
constexpr uint16_t silence_divisor = 18;

struct ToneRecord {
    uint8_t counts_as_note = 0;
    uint16_t duration = 0; // tone ticks, never 0
    uint16_t divisor = 0;  // timer divisor; 18 is silence
};

enum class PlaybackMode : uint8_t { foreground, background };
enum class QueueAnswer : uint8_t { accepted, queue_full, bad_frequency };

extern PlaybackMode playback_mode;

QueueAnswer queue_tone(int counts_as_note, unsigned units, int frequency);
void start_player();
bool player_nearly_idle();
bool player_running();
void on_tone_tick();
void stop_sound();
void play_tone(int frequency, float duration);
// Whether a melody or tone is still sounding or queued.
bool sound_busy();
// The console bell's wait: blocks until the background sound has finished.
void wait_for_sound_end();

/* melody.cpp */

struct MelodySettings {
    uint8_t tempo = 120;
    uint8_t octave = 4;
    uint8_t default_length = 4;
    enum class Articulation : uint8_t { normal, legato, staccato } articulation =
        Articulation::normal;
};

extern MelodySettings melody_settings;

void play_melody(std::string_view text);

/* sound_output.cpp */

// Starts the audio side (SDL2 loaded at run time); called after the first
// screen has been drawn. Without a device the timeline runs on a clock thread.
void start_sound_output();
// Readable when the player has taken a record or stopped; for the waits.
int sound_event_fd();
// Silences and closes the audio side for good (program end).
void shut_down_sound();
