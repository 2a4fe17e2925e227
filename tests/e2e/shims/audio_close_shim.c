/* A slow close of the audio device, loaded into the program with
 * LD_PRELOAD: each close takes a fifth of a second, and first creates the
 * file ZOV_AUDIO_CLOSE_MARKER names, so that a test knows the close has
 * begun. The program finds SDL's functions with dlsym on the library it
 * loaded, so the shim hands out its own close there. It stays apart from
 * the other audio faults, since a dlsym of its own changes what RTLD_NEXT
 * finds for every caller. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void (*real_close_audio_device)(unsigned) = NULL;

static void slow_close_audio_device(unsigned device)
{
    const char* marker = getenv("ZOV_AUDIO_CLOSE_MARKER");
    if (marker) {
        int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    struct timespec a_fifth_of_a_second = {0, 200000000};
    while (nanosleep(&a_fifth_of_a_second, &a_fifth_of_a_second) != 0) {
    }
    real_close_audio_device(device);
}

void* dlsym(void* handle, const char* name)
{
    static void* (*real_dlsym)(void*, const char*) = NULL;
    if (!real_dlsym)
        real_dlsym = (void* (*)(void*, const char*))dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (!real_dlsym)
        real_dlsym = (void* (*)(void*, const char*))dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    void* found = real_dlsym(handle, name);
    if (found && handle != RTLD_NEXT && handle != RTLD_DEFAULT &&
        strcmp(name, "SDL_CloseAudioDevice") == 0) {
        real_close_audio_device = (void (*)(unsigned))found;
        return (void*)slow_close_audio_device;
    }
    return found;
}
