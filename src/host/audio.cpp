// The audio device through SDL2, loaded at run time: a terminal program
// should not pay for SDL's libraries before it has shown anything, and
// without SDL2 installed it simply runs silent.
#include "host/host_internal.h"

#include <SDL2/SDL.h>

#include <cstring>
#include <dlfcn.h>

namespace {

constexpr const char sdl_library_name[] = "libSDL2-2.0.so.0";
constexpr const char alsa_library_name[] = "libasound.so.2";

// libasound's error handler, as its header declares it.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int error,
                                  const char* format, ...);

// The few SDL functions used, resolved once.
struct SdlFunctions {
    int (*InitSubSystem)(Uint32);
    void (*Quit)();
    SDL_bool (*SetHint)(const char*, const char*);
    void (*LogSetOutputFunction)(SDL_LogOutputFunction, void*);
    const char* (*GetCurrentAudioDriver)();
    SDL_AudioDeviceID (*OpenAudioDevice)(const char*, int, const SDL_AudioSpec*, SDL_AudioSpec*,
                                         int);
    void (*PauseAudioDevice)(SDL_AudioDeviceID, int);
    void (*CloseAudioDevice)(SDL_AudioDeviceID);
    SDL_AudioStatus (*GetAudioDeviceStatus)(SDL_AudioDeviceID);
};

SdlFunctions sdl;
void* sdl_library = nullptr;
bool sdl_started = false;
SDL_AudioDeviceID device = 0;
// Set before the device is opened, read by SDL's audio thread.
AudioFill device_fill = nullptr;

void SDLCALL fill_device(void*, Uint8* stream, int length)
{
    device_fill(reinterpret_cast<float*>(stream), length / int(sizeof(float)));
}

void SDLCALL discard_log(void*, int, SDL_LogPriority, const char*) {}

void discard_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// libasound writes its errors (no card, an unknown device) to standard
// error, which may be the log of whoever started the program. SDL loads it
// when it tries its ALSA driver; loaded first, its error handler is set
// before SDL's first call. The handle is kept, so the setting stays with
// the one loaded copy.
void silence_alsa()
{
    static void* alsa_library = nullptr;
    if (alsa_library) return;
    alsa_library = dlopen(alsa_library_name, RTLD_NOW | RTLD_LOCAL);
    if (!alsa_library) return;
    using SetHandler = int (*)(AlsaErrorHandler);
    auto set_handler =
        reinterpret_cast<SetHandler>(dlsym(alsa_library, "snd_lib_error_set_handler"));
    if (set_handler) set_handler(discard_alsa_error);
}

template <typename Function>
bool resolve(Function& function, const char* name)
{
    function = reinterpret_cast<Function>(dlsym(sdl_library, name));
    return function != nullptr;
}

bool load_sdl()
{
    if (sdl_library) return true;
    sdl_library = dlopen(sdl_library_name, RTLD_NOW | RTLD_LOCAL);
    if (!sdl_library) return false;
    bool found = resolve(sdl.InitSubSystem, "SDL_InitSubSystem") && resolve(sdl.Quit, "SDL_Quit") &&
                 resolve(sdl.SetHint, "SDL_SetHint") &&
                 resolve(sdl.LogSetOutputFunction, "SDL_LogSetOutputFunction") &&
                 resolve(sdl.GetCurrentAudioDriver, "SDL_GetCurrentAudioDriver") &&
                 resolve(sdl.OpenAudioDevice, "SDL_OpenAudioDevice") &&
                 resolve(sdl.PauseAudioDevice, "SDL_PauseAudioDevice") &&
                 resolve(sdl.CloseAudioDevice, "SDL_CloseAudioDevice") &&
                 resolve(sdl.GetAudioDeviceStatus, "SDL_GetAudioDeviceStatus");
    if (!found) {
        dlclose(sdl_library);
        sdl_library = nullptr;
    }
    return found;
}

} // namespace

AudioDriverKind start_audio_library()
{
    if (!load_sdl()) return AudioDriverKind::none;
    if (!sdl_started) {
        // The program's own handlers stay in charge of SIGINT and SIGTERM,
        // and SDL writes nothing to the screen.
        sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        sdl.SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "zov-net");
        sdl.LogSetOutputFunction(discard_log, nullptr);
        silence_alsa();
        if (sdl.InitSubSystem(SDL_INIT_AUDIO) != 0) {
            sdl.Quit();
            return AudioDriverKind::none;
        }
        sdl_started = true;
    }
    const char* driver = sdl.GetCurrentAudioDriver();
    if (!driver || std::strcmp(driver, "dummy") == 0) return AudioDriverKind::none;
    if (std::strcmp(driver, "disk") == 0) return AudioDriverKind::capture;
    return AudioDriverKind::device;
}

bool open_audio_device(uint32_t sample_rate, uint32_t buffer_samples, AudioFill fill,
                       AudioFormat& opened)
{
    if (!sdl_started || device != 0) return false;
    SDL_AudioSpec wanted{};
    wanted.freq = int(sample_rate);
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 1;
    wanted.samples = Uint16(buffer_samples);
    wanted.callback = fill_device;
    SDL_AudioSpec obtained{};
    device_fill = fill;
    // The rate is the timeline's own (SDL converts); the buffer may differ.
    device = sdl.OpenAudioDevice(nullptr, 0, &wanted, &obtained, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (device == 0) return false;
    opened.sample_rate = uint32_t(obtained.freq);
    opened.buffer_samples = obtained.samples;
    return true;
}

void resume_audio_device()
{
    if (device != 0) sdl.PauseAudioDevice(device, 0);
}

bool audio_device_failed()
{
    return device != 0 && sdl.GetAudioDeviceStatus(device) == SDL_AUDIO_STOPPED;
}

void close_audio_device()
{
    if (device == 0) return;
    sdl.CloseAudioDevice(device);
    device = 0;
}

void stop_audio_library()
{
    close_audio_device();
    // All of SDL ends, its hints too: the program uses nothing else of it.
    if (sdl_started) sdl.Quit();
    sdl_started = false;
}
