/* Faults on the audio side, loaded into the program with LD_PRELOAD. Only
 * the audio thread loads SDL2, so the shim acts when SDL2 is loaded, as
 * ZOV_AUDIO_FAULT says: "crash" faults with a stray access, "hang" never
 * returns (as a library or a device that does not answer). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

static int* volatile stray_address = NULL;

void* dlopen(const char* file, int mode)
{
    static void* (*real_dlopen)(const char*, int) = NULL;
    if (!real_dlopen) real_dlopen = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    const char* fault = getenv("ZOV_AUDIO_FAULT");
    if (fault && file && strstr(file, "libSDL2")) {
        if (strcmp(fault, "crash") == 0) *stray_address = 1;
        if (strcmp(fault, "hang") == 0)
            for (;;)
                poll(NULL, 0, -1);
    }
    return real_dlopen(file, mode);
}
