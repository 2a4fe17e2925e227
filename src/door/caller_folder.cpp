// The caller's own folder: a new one per call under --output, named after
// the call's start and node, never one that exists or is reached through a
// link; the application file is written there.
#include "door/door.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// What the umask allows, as for the application file itself, so that mail
// software of another account can collect it; a umask of 077 keeps it private.
constexpr mode_t caller_folder_mode = 0777;

} // namespace

std::string caller_folder_name(time_t when, int node, int attempt)
{
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[32];
    size_t length = strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    std::string name(text, length);
    name += "-node" + std::to_string(node);
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return name;
}

int make_caller_folder(int parent_fd, time_t when, int node, std::string& name)
{
    // A name that is taken gets the next suffix, with no limit but the
    // number's: every caller in one second on one node gets a folder.
    for (int attempt = 1; attempt < INT_MAX; ++attempt) {
        name = caller_folder_name(when, node, attempt);
        // mkdirat makes a new folder or fails: a name that exists, a link
        // included, is never followed or shared.
        if (mkdirat(parent_fd, name.c_str(), caller_folder_mode) != 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        return openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    errno = EEXIST;
    return -1;
}

std::string caller_folder_parent()
{
    const DoorOptions& options = door_call.options;
    if (!options.output_directory.empty()) return options.output_directory;
    size_t slash = options.drop_file_path.rfind('/');
    return slash == std::string::npos ? "." : options.drop_file_path.substr(0, slash + 1);
}

std::string enter_caller_folder()
{
    const DoorOptions& options = door_call.options;
    std::string parent = caller_folder_parent();
    int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return "cannot open the folder " + parent + ": " + std::strerror(errno);
    int folder_fd = parent_fd;
    // A call without a drop file takes the lowest node free under --output.
    if (options.inetd) {
        std::string problem =
            claim_lowest_free_node(parent_fd, door_call.drop.node, door_call.node_lock_fd);
        if (!problem.empty()) {
            close(parent_fd);
            return "cannot take a node in the folder " + parent + ": " + problem;
        }
    }
    if (!options.output_directory.empty()) {
        std::string name;
        folder_fd = make_caller_folder(parent_fd, door_call.start, door_call.drop.node, name);
        int error = errno;
        close(parent_fd);
        if (folder_fd < 0)
            return "cannot make a folder for the caller in the folder " + parent + ": " +
                   std::strerror(error);
    }
    int changed = fchdir(folder_fd);
    int error = errno;
    close(folder_fd);
    if (changed != 0)
        return "cannot enter the caller's folder: " + std::string(std::strerror(error));
    char* here = getcwd(nullptr, 0);
    if (here != nullptr) door_call.folder = here;
    std::free(here);
    return "";
}
