// Sound: the tone queue and its player, timed tones and the melody notation.
// The operations the rest of the program calls; the queue, the player, the
// renderer and the test hooks are in sound_internal.h.
#pragma once

#include <string_view>

/* tone_queue.cpp */

// Queues one tone of a frequency in hertz (0 is silence) for a duration in
// clock ticks; a duration of 0 silences everything at once.
void play_tone(int frequency, float duration);
// Discards what is queued and silences the speaker at once.
void stop_sound();
// The console bell's wait: blocks until the background sound has finished.
void wait_for_sound_end();

/* melody.cpp */

void play_melody(std::string_view text);
// Told the text of each melody as it starts (the door sends it to a BBS
// caller's client as ANSI music); nullptr for none, the default.
using MelodyListener = void (*)(std::string_view text);
void listen_to_melodies(MelodyListener listener);

/* program_clock.cpp */

// Whether sounds go to an audio device (the default). Off, set before the
// first sound, SDL2 is never loaded and the tone timeline is kept on the
// program's own clock, so that every wait for the player lasts as long as
// its tones would sound.
void use_audio_device(bool use);

/* sound_output.cpp */

// Readable when the player has taken a record or stopped; for the waits.
int sound_event_fd();
// Silences and closes the audio side for good (program end).
void shut_down_sound();
