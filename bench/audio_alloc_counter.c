/* Preloaded into a program that opens its SDL2 audio device through dlsym
 * (as zov-net does): wraps SDL_OpenAudioDevice so that the program's audio
 * callback runs inside a marker, and counts every allocation and free made
 * while the marker is set, on whichever thread. The counters live in a file
 * mapped shared (ZOV_BENCH_ALLOC_FILE), so they survive however the program
 * ends. */
#define _GNU_SOURCE
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

/* Layout shared with the benchmark (bench_main.cpp reads it). */
struct AllocationCounters {
    uint64_t device_opens;
    uint64_t callbacks;
    uint64_t callback_bytes;
    uint64_t allocations_in_callback;
    uint64_t frees_in_callback;
};

static struct AllocationCounters fallback_counters;
static struct AllocationCounters* counters = &fallback_counters;
static __thread int in_callback __attribute__((tls_model("initial-exec")));

typedef void (*audio_callback)(void*, Uint8*, int);
typedef SDL_AudioDeviceID (*open_device_function)(const char*, int, const SDL_AudioSpec*,
                                                  SDL_AudioSpec*, int);
typedef void* (*dlsym_function)(void*, const char*);

static audio_callback program_callback;
static void* program_userdata;
static open_device_function real_open_device;

__attribute__((constructor)) static void map_counters(void)
{
    const char* path = getenv("ZOV_BENCH_ALLOC_FILE");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(struct AllocationCounters)) == 0) {
        void* shared = mmap(NULL, sizeof(struct AllocationCounters), PROT_READ | PROT_WRITE,
                            MAP_SHARED, fd, 0);
        if (shared != MAP_FAILED) counters = shared;
    }
    close(fd);
}

static void note_allocation(void)
{
    if (in_callback) __atomic_add_fetch(&counters->allocations_in_callback, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size)
{
    note_allocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    note_allocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    note_allocation();
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size)
{
    note_allocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    note_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size)
{
    note_allocation();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22; /* EINVAL */
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer && size != 0) return 12; /* ENOMEM */
    *result = pointer;
    return 0;
}

void* valloc(size_t size)
{
    note_allocation();
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void free(void* pointer)
{
    if (in_callback && pointer)
        __atomic_add_fetch(&counters->frees_in_callback, 1, __ATOMIC_RELAXED);
    __libc_free(pointer);
}

static void SDLCALL marked_callback(void* userdata, Uint8* stream, int length)
{
    (void)userdata;
    in_callback = 1;
    program_callback(program_userdata, stream, length);
    in_callback = 0;
    __atomic_add_fetch(&counters->callbacks, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&counters->callback_bytes, (uint64_t)length, __ATOMIC_RELAXED);
}

static SDL_AudioDeviceID marked_open_device(const char* name, int capture,
                                            const SDL_AudioSpec* desired, SDL_AudioSpec* obtained,
                                            int allowed_changes)
{
    SDL_AudioSpec wanted = *desired;
    if (wanted.callback) {
        program_callback = wanted.callback;
        program_userdata = wanted.userdata;
        wanted.callback = marked_callback;
        wanted.userdata = NULL;
    }
    __atomic_add_fetch(&counters->device_opens, 1, __ATOMIC_RELAXED);
    return real_open_device(name, capture, &wanted, obtained, allowed_changes);
}

void* dlsym(void* handle, const char* name)
{
    static dlsym_function real_dlsym;
    if (!real_dlsym) {
        real_dlsym = (dlsym_function)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
        if (!real_dlsym) real_dlsym = (dlsym_function)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    }
    void* found = real_dlsym(handle, name);
    if (found && strcmp(name, "SDL_OpenAudioDevice") == 0) {
        real_open_device = (open_device_function)found;
        return (void*)marked_open_device;
    }
    return found;
}
