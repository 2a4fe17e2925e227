// Counters of a running process read from /proc: CPU time, context
// switches (each voluntary one is a sleep, so a later wake-up) and memory.
#include "bench.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint64_t status_field(const std::string& status, const char* name)
{
    size_t at = status.find(name);
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + std::strlen(name), nullptr, 10);
}

} // namespace

long clock_ticks_per_second()
{
    return sysconf(_SC_CLK_TCK);
}

ProcessStats read_process_stats(pid_t pid)
{
    ProcessStats stats;
    std::string base = "/proc/" + std::to_string(pid);

    // utime and stime are fields 14 and 15; the name in field 2 may hold
    // spaces, so count from the closing parenthesis.
    std::string stat = read_text(base + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos) {
        std::istringstream fields(stat.substr(close_paren + 2));
        std::string field;
        uint64_t utime = 0;
        uint64_t stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
            if (index == 15) {
                stime = std::strtoull(field.c_str(), nullptr, 10);
                break;
            }
        }
        stats.utime_stime_ticks = utime + stime;
    }

    std::string status = read_text(base + "/status");
    stats.vm_hwm_kb = static_cast<long>(status_field(status, "VmHWM:"));
    stats.vm_rss_kb = static_cast<long>(status_field(status, "VmRSS:"));

    DIR* tasks = opendir((base + "/task").c_str());
    if (!tasks) return stats;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string task = base + "/task/" + entry->d_name;
        std::string task_status = read_text(task + "/status");
        uint64_t voluntary = status_field(task_status, "\nvoluntary_ctxt_switches:");
        std::string name = read_text(task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        stats.thread_switches[std::string(entry->d_name) + " " + name] = voluntary;
        stats.voluntary_switches += voluntary;
        stats.involuntary_switches += status_field(task_status, "nonvoluntary_ctxt_switches:");
        stats.cpu_ns += std::strtoull(read_text(task + "/schedstat").c_str(), nullptr, 10);
        ++stats.threads;
    }
    closedir(tasks);
    return stats;
}

bool library_mapped(pid_t pid, std::string_view name)
{
    std::string maps = read_text("/proc/" + std::to_string(pid) + "/maps");
    return maps.find(name) != std::string::npos;
}
