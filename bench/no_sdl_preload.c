/* Preloaded into zov-net to measure it as on a machine without SDL2: every
 * dlopen of an SDL2 library fails, as it does when the package is not
 * installed. Everything else is passed to the real dlopen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

typedef void* (*dlopen_function)(const char*, int);

void* dlopen(const char* file, int mode)
{
    static dlopen_function real_dlopen;
    if (!real_dlopen) {
        real_dlopen = (dlopen_function)dlvsym(RTLD_NEXT, "dlopen", "GLIBC_2.34");
        if (!real_dlopen) real_dlopen = (dlopen_function)dlvsym(RTLD_NEXT, "dlopen", "GLIBC_2.2.5");
    }
    if (file && strstr(file, "SDL2")) return NULL;
    return real_dlopen(file, mode);
}
