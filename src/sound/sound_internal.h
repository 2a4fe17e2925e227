// The sound side's internals: the tone queue shared with the audio side,
// the player's step, the renderer and the hooks the tests use.
#pragma once

#include "sound/sound.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

/* tone_queue.cpp */

constexpr uint32_t timer_clock_hz = 1193182;
constexpr uint32_t tone_tick_cycles = 2048;
constexpr uint32_t clock_tick_cycles = 65536;
constexpr int tone_queue_capacity = 38;
constexpr uint16_t silence_divisor = 18;
// The frequencies a tone may have besides 0 (silence).
constexpr int lowest_tone_frequency = 37;
constexpr int highest_tone_frequency = 32767;
// The ring holds more slots than the queue accepts: records discarded by
// stop_sound stay in their slots until the audio side has let go of them.
constexpr uint32_t tone_ring_slots = 128;

struct ToneRecord {
    uint8_t counts_as_note = 0;
    uint16_t duration = 0; // tone ticks, never 0
    uint16_t divisor = 0;  // timer divisor; 18 is silence
};

// The queue shared with the audio side: the program appends at write_index,
// the player takes at read_index; each index is stored by one side only.
struct ToneQueue {
    ToneRecord slots[tone_ring_slots];
    std::atomic<uint32_t> write_index{0};
    std::atomic<uint32_t> read_index{0};
};

// The player's state, written only by the player's step (the audio side).
struct TonePlayer {
    std::atomic<bool> running{false};
    std::atomic<uint16_t> ticks_left{0};
    std::atomic<uint16_t> divisor{silence_divisor}; // the pitch the speaker is set to
};

enum class PlaybackMode : uint8_t { foreground, background };
enum class QueueAnswer : uint8_t { accepted, queue_full, bad_frequency };

extern ToneQueue tone_queue;
extern TonePlayer tone_player;
extern PlaybackMode playback_mode;
// Tests set this to replace the blocking wait for the player (it then runs
// tone ticks of a virtual clock instead).
extern void (*sound_wait_hook)();

// Whether queue_tone would take a record now.
bool queue_has_room();
QueueAnswer queue_tone(int counts_as_note, unsigned units, int frequency);
void start_player();
bool player_nearly_idle();
bool player_running();
// Records waiting behind the one that sounds, and how many of them are notes.
int records_waiting();
int notes_waiting();
void on_tone_tick();
// Whether a melody or tone is still sounding or queued.
bool sound_busy();
// The waits block until the player moves on; the first two run break_check.
void wait_for_queue_room();
void wait_for_player_nearly_idle();

// The audio side's half of the player. take_player_requests applies the
// starts and stops the program has asked for and answers whether the player
// runs; player_step is one tone tick of a running player;
// next_record_divisor peeks at the record the next take would play (0 when
// the player would stop instead).
bool take_player_requests();
void player_step();
uint16_t next_record_divisor();
// Whether the player needs the audio side to run its ticks.
bool player_needs_ticks();

/* melody.cpp */

struct MelodySettings {
    uint8_t tempo = 120;
    uint8_t octave = 4;
    uint8_t default_length = 4;
    enum class Articulation : uint8_t {
        normal,
        legato,
        staccato
    } articulation = Articulation::normal;
};

extern MelodySettings melody_settings;

// The frequency in hertz of note 0-11 (C to B) in octave 0-6.
int note_frequency(int octave, int note);

/* tone_render.cpp */

constexpr float tone_amplitude = 0.25f;

// Turns the player's pitch into samples on one sample clock: tick k of a
// timeline begun at sample `origin` falls on sample
// origin + ceil(k * 2048 * rate / 1193182), so no rounding accumulates.
// The square wave's phase is counted in 1/rate timer cycles: a sample
// advances it by 1193182, a period of divisor D is D * rate.
struct ToneRenderer {
    uint32_t sample_rate = 48000;
    uint32_t fade_samples = 48; // about 1 ms
    uint64_t sample = 0;        // samples rendered so far
    bool timeline_active = false;
    uint64_t origin = 0;                // sample of the timeline's first tick
    uint64_t ticks = 0;                 // ticks run since origin
    uint64_t next_tick = 0;             // sample of the next tick
    bool audible = false;               // the player's pitch can be heard
    uint16_t divisor = silence_divisor; // the last audible pitch: the wave's
    uint64_t phase = 0;
    uint32_t level = 0; // fade envelope, 0..fade_samples
};

void reset_renderer(ToneRenderer& renderer, uint32_t sample_rate);
// Renders count samples (out may be null to run the timeline only), first
// taking the player's pending requests.
void render_tones(ToneRenderer& renderer, float* out, size_t count);
uint64_t tick_sample(const ToneRenderer& renderer, uint64_t tick);
// Whether divisor d gives a tone below the Nyquist frequency at this rate.
bool divisor_audible(uint16_t divisor, uint32_t sample_rate);
// Whether the renderer still has sound to give: a timeline or a fade.
bool renderer_busy(const ToneRenderer& renderer);

/* sound_output.cpp */

// Starts the audio side, its clock thread and its device thread, which
// loads SDL2 at run time when a sound starts and lets it go when the sound
// is over; called by the first wait after the first sound (a wait for the
// player starts it too). The audio side's own records are in audio_side.h.
void start_sound_output();
// One wake-up for the waits: called by the player's step.
void signal_sound_event();
// Lets the audio side know the player has been asked to start or stop.
void wake_sound_output();
// Blocks until the audio side has closed its device and waits for the
// next sound, or timeout_ms passes; true when it is idle.
bool wait_for_sound_output_idle(int timeout_ms);

/* program_clock.cpp */

// Whether the program's own thread keeps the tone timeline: no audio device
// is wanted, or no audio side could be started.
bool timeline_on_program_clock();
// Runs the program clock's ticks that are due by now: whether any ran, and
// the milliseconds until the next tick a wait looks for (-1: none plays).
struct ProgramClockTicks {
    bool moved = false;
    int timeout_ms = -1;
};
ProgramClockTicks keep_program_clock();

/* sound_wait.cpp */

// Registers the sound side with the one wait (once): its event is waited
// on, and the audio side starts at the next wait. Called by the first sound.
void watch_sound_events();
