/* A control for the allocation counter: opens an SDL2 audio device the way
 * zov-net does (dlopen, dlsym, a callback) with a callback that allocates
 * once per call on purpose, runs for a moment and exits. The counter must
 * report one allocation per callback here. */
#define _GNU_SOURCE
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Kept in a volatile so that the compiler cannot drop the allocation. */
static char* volatile scratch;

static void SDLCALL allocating_callback(void* userdata, Uint8* stream, int length)
{
    (void)userdata;
    scratch = malloc(64);
    memset(stream, 0, (size_t)length);
    free(scratch);
}

int main(void)
{
    void* library = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return 2;
    int (*init)(Uint32) = (int (*)(Uint32))dlsym(library, "SDL_InitSubSystem");
    SDL_AudioDeviceID (*open_device)(const char*, int, const SDL_AudioSpec*, SDL_AudioSpec*, int) =
        (SDL_AudioDeviceID(*)(const char*, int, const SDL_AudioSpec*, SDL_AudioSpec*, int))dlsym(
            library, "SDL_OpenAudioDevice");
    void (*pause_device)(SDL_AudioDeviceID, int) =
        (void (*)(SDL_AudioDeviceID, int))dlsym(library, "SDL_PauseAudioDevice");
    void (*close_device)(SDL_AudioDeviceID) =
        (void (*)(SDL_AudioDeviceID))dlsym(library, "SDL_CloseAudioDevice");
    void (*delay)(Uint32) = (void (*)(Uint32))dlsym(library, "SDL_Delay");
    if (!init || !open_device || !pause_device || !close_device || !delay) return 2;
    if (init(SDL_INIT_AUDIO) != 0) return 3;
    SDL_AudioSpec wanted;
    memset(&wanted, 0, sizeof wanted);
    wanted.freq = 48000;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 1;
    wanted.samples = 512;
    wanted.callback = allocating_callback;
    SDL_AudioSpec obtained;
    SDL_AudioDeviceID device = open_device(NULL, 0, &wanted, &obtained, 0);
    if (device == 0) return 4;
    pause_device(device, 0);
    delay(300);
    close_device(device);
    return 0;
}
