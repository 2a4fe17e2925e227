// Runs a piece of the program in a forked child, as the real process would
// run it: the child ends through the program's own termination, and the
// test looks at what it wrote and how it ended. A stop the body throws
// runs the end steps, as main does.
#pragma once

#include "whole_file.h"

#include "runtime/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

// In the child: where the body writes what the test should see besides
// standard output and standard error.
inline int side_channel_fd = -1;

struct ChildResult {
    int status = 0; // as waitpid gives it
    std::string out;
    std::string err;
    std::string side;

    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killed_by(int signal_number) const
    {
        return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
    }
    std::string describe() const
    {
        std::ostringstream text;
        if (WIFEXITED(status)) text << "exit status " << WEXITSTATUS(status);
        if (WIFSIGNALED(status)) text << "killed by signal " << WTERMSIG(status);
        text << "; stdout [" << out << "] stderr [" << err << "] side [" << side << "]";
        return text.str();
    }
};

inline void write_side(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(side_channel_fd, text.data() + done, text.size() - done);
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

// Exit status a child body uses to say that the machine does not allow what
// the test needs; the reason is on the side channel.
constexpr int child_cannot_run = 77;

// Standard input is /dev/null; a body that returns ends the child with 0, a
// body that hangs is ended after child_time_limit seconds by SIGALRM.
inline ChildResult run_in_child(const std::function<void()>& body)
{
    constexpr unsigned child_time_limit = 60;
    int out[2], err[2], side[2];
    if (pipe(out) != 0 || pipe(err) != 0 || pipe(side) != 0) std::abort();
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) {
        int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        close(side[0]);
        side_channel_fd = side[1];
        alarm(child_time_limit);
        try {
            body();
        } catch (const Stop& stop) {
            // The run ends as the program's own does.
            exit_for_stop(run_end_steps(stop));
        } catch (...) {
            write_side("exception escaped the child body");
            _exit(98);
        }
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    close(side[1]);
    ChildResult result;
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {side[0], POLLIN, 0}};
    std::string* sinks[3] = {&result.out, &result.err, &result.side};
    int open_count = 3;
    while (open_count > 0) {
        if (poll(fds, 3, -1) < 0) continue;
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    while (waitpid(child, &result.status, 0) < 0) {
    }
    return result;
}

inline void write_whole_file(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

// A fresh directory under the system's temporary directory.
inline std::string make_temp_directory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/zov-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// Removes a test directory, making read-only parts writable first.
inline void remove_tree(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}
