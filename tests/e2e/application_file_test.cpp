// The application file in unusual places, end to end: a working directory
// deeper than the host's longest path.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr char application_file[] = "ZOV-NET.APP";

std::string golden_application()
{
    std::ifstream in(std::string(ZOV_GOLDEN_DIR) + "/application_file/realistic.app",
                     std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every key of the realistic application and the agreement, as one
// redirected standard input.
std::string realistic_keys()
{
    std::string keys(information_screen_pauses, '\r');
    for (size_t page = 0; page < realistic_answers.size(); ++page) {
        for (const std::string& answer : realistic_answers[page])
            keys += answer + "\r";
        if (page + 1 < realistic_answers.size()) keys += "\r";
    }
    return keys + "Y";
}

// A chain of directories below a temporary one, deeper in all than PATH_MAX,
// reached only through descriptors and relative names.
class DeepDirectory {
  public:
    static constexpr int levels = 45;
    static constexpr size_t name_length = 100;

    explicit DeepDirectory(const TempDir& top)
    {
        int parent = open(top.path.c_str(), O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; level < levels && parent >= 0; ++level) {
            fds_.push_back(parent);
            if (mkdirat(parent, name().c_str(), 0700) != 0) return;
            parent = openat(parent, name().c_str(), O_DIRECTORY | O_CLOEXEC);
        }
        if (parent >= 0) fds_.push_back(parent);
    }
    ~DeepDirectory()
    {
        if (complete()) unlinkat(fds_.back(), application_file, 0);
        for (size_t level = fds_.size(); level-- > 1;) {
            close(fds_[level]);
            unlinkat(fds_[level - 1], name().c_str(), AT_REMOVEDIR);
        }
        if (!fds_.empty()) close(fds_.front());
    }
    DeepDirectory(const DeepDirectory&) = delete;
    DeepDirectory& operator=(const DeepDirectory&) = delete;

    bool complete() const { return fds_.size() == levels + 1; }
    // Enters the deepest directory from the top one, a level at a time.
    static bool enter()
    {
        for (int level = 0; level < levels; ++level) {
            if (chdir(name().c_str()) != 0) return false;
        }
        return true;
    }
    std::string read(const char* file) const
    {
        std::string content;
        int fd = openat(fds_.back(), file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return content;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            content.append(buffer, static_cast<size_t>(got));
        close(fd);
        return content;
    }

  private:
    static std::string name() { return std::string(name_length, 'd'); }
    std::vector<int> fds_;
};

// The working directory cannot be named in PATH_MAX bytes, but the relative
// name opens: the application is written there and the run ends normally.
TEST(ApplicationFileTest, WrittenInADirectoryDeeperThanTheLongestPath)
{
    TempDir top;
    DeepDirectory deep(top);
    ASSERT_TRUE(deep.complete());
    TempDir input;
    input.write("answers", realistic_keys());
    Session session(
        {.cwd = top.path.string(), .stdin_path = input.file("answers").string(), .body = [] {
             if (!DeepDirectory::enter()) return 126;
             char* argv[] = {const_cast<char*>(ZOV_BINARY), nullptr};
             execv(ZOV_BINARY, argv);
             return 127;
         }});
    ExitStatus status = session.wait_exit();
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0) << status.describe() << "\n" << session.screen_text();
    EXPECT_TRUE(session.screen_contains(completed_text)) << session.screen_text();
    EXPECT_EQ(deep.read(application_file), golden_application());
}

} // namespace
