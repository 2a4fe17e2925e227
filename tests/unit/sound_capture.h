// Reading a capture of the program's sound: tone-tick positions on its
// sample clock, stretches of sound, and the pitch of a stretch. Shared by
// the disk-writer tests and the sound-server test.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sound_capture {

constexpr uint32_t capture_rate = 48000;
constexpr double clock_hz = 1193182.0;

inline std::vector<float> read_capture(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

inline uint64_t tick_position(uint64_t tick)
{
    return (tick * 2048 * capture_rate + 1193181) / 1193182;
}

// The rising zero crossings in [first, end), interpolated between samples.
inline std::vector<double> rising_crossings(const std::vector<float>& samples, uint64_t first,
                                            uint64_t end)
{
    std::vector<double> crossings;
    for (uint64_t index = first + 1; index < end && index < samples.size(); ++index) {
        float before = samples[index - 1];
        float after = samples[index];
        if (before < 0 && after >= 0)
            crossings.push_back(double(index - 1) + before / (before - after));
    }
    return crossings;
}

// Frequency from the rising zero crossings in [first, end).
inline double measured_frequency(const std::vector<float>& samples, uint64_t first, uint64_t end)
{
    std::vector<double> crossings = rising_crossings(samples, first, end);
    if (crossings.size() < 2) return 0;
    return capture_rate * double(crossings.size() - 1) / (crossings.back() - crossings.front());
}

struct SoundRun {
    uint64_t first; // first sample that is not zero
    uint64_t end;   // one past the last
};

// Stretches of sound separated by at least min_silence zero samples.
inline std::vector<SoundRun> sounding_runs(const std::vector<float>& samples, uint64_t min_silence)
{
    std::vector<SoundRun> runs;
    uint64_t zeros = min_silence;
    for (uint64_t index = 0; index < samples.size(); ++index) {
        if (samples[index] == 0.0f) {
            ++zeros;
            continue;
        }
        if (zeros >= min_silence) runs.push_back({index, index + 1});
        runs.back().end = index + 1;
        zeros = 0;
    }
    return runs;
}

} // namespace sound_capture
